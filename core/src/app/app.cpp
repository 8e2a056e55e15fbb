/*
 * Builds an App by moving in its four parts; the other members keep their defaults from app.h.
 */
#include "app/app.h"

namespace zelk::app {

App::App(olm::Account identity, store::Store opened_store, transport::RelayTransport relay,
         records::AccountMeta account_meta)
    : account(std::move(identity)),
      store(std::move(opened_store)),
      transport(std::move(relay)),
      meta(std::move(account_meta)) {}

}  // namespace zelk::app
