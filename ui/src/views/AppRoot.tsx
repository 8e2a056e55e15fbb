// The root view: holds the profile, the conversation and space lists, the open conversation and
// the view; runs the poll loop; shows onboarding or the application with the offline strip, the
// update prompt, the sidebar and one main view. Other views change this state only through the
// callbacks handed to them.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import { latestOnly, startPollLoop } from "../poll";
import { applyAppearance, recordVersion, type Settings } from "../settings";
import type { ConversationDto, ProfileDto, SpaceDto, View } from "../types";
import { checkForUpdate, type UpdateOffer } from "../update";
import { ChatView } from "./ChatView";
import { ConversationSettings } from "./ConversationSettings";
import { AlertDialog, ConfirmDialog, INSTALL_FAILED_BODY, INSTALL_FAILED_TITLE, ReleaseNotes } from "./dialogs";
import { NewView } from "./NewView";
import { OnboardingScreen } from "./OnboardingScreen";
import { SettingsPage } from "./SettingsPage";
import { Sidebar } from "./Sidebar";
import { playSound, unlockAudio } from "./sounds";
import { SpaceSettings } from "./SpaceSettings";
import { VerifyView } from "./VerifyView";
import { ViewBoundary } from "./ViewBoundary";

export function AppRoot() {
  const [profile, setProfileState] = useState<ProfileDto | null>(null);
  // Set once a profile came from something the user did (onboarding, a new nickname). The read
  // at start may answer after that, on a busy machine even after create_identity, and its older
  // profile (not ready yet) would bring onboarding back over the application.
  const profileGiven = useRef(false);
  const setProfile = useCallback((p: ProfileDto) => {
    profileGiven.current = true;
    setProfileState(p);
  }, []);
  const [conversations, setConversations] = useState<ConversationDto[]>([]);
  const [spaces, setSpaces] = useState<SpaceDto[]>([]);
  const [activeId, setActiveIdState] = useState<string | null>(null);
  const [view, setViewState] = useState<View>({ kind: "newchat" });
  const [offline, setOffline] = useState(false);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installFailed, setInstallFailed] = useState(false);

  // What the poll loop and the refreshes read at the moment they need it.
  const activeRef = useRef<string | null>(null);
  const viewRef = useRef<View>(view);
  const settingsRef = useRef<Settings | null>(null);
  // Set once the user has chosen a view: the first list read then leaves it where it is.
  const chosenRef = useRef(false);

  const setActiveId = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveIdState(id);
  }, []);
  const showView = useCallback((v: View) => {
    viewRef.current = v;
    setViewState(v);
  }, []);
  const setView = useCallback(
    (v: View) => {
      chosenRef.current = true;
      showView(v);
    },
    [showView],
  );

  // The list reads in the order they were asked for. The native side answers one command at a
  // time, but the page host takes each request on its own connection, so a read asked for before
  // a mark_read can be answered after it and arrive after a later read: such an answer would
  // bring back unread counts the user has just cleared. An answer older than the one shown is
  // dropped.
  const conversationsRead = useRef(latestOnly<ConversationDto[]>());
  const spacesRead = useRef(latestOnly<SpaceDto[]>());

  const readConversations = useCallback(
    () => conversationsRead.current(backend.listConversations(), setConversations),
    [],
  );
  const readSpaces = useCallback(() => spacesRead.current(backend.listSpaces(), setSpaces), []);

  const refreshConversations = useCallback(async () => {
    const list = await readConversations();
    if (list !== null && activeRef.current === null && list.length > 0) setActiveId(list[0].id);
  }, [readConversations, setActiveId]);

  const refreshAll = useCallback(async () => {
    await Promise.all([refreshConversations(), readSpaces()]);
  }, [refreshConversations, readSpaces]);

  // Start of the page: each step runs on its own, none waits for another.
  useEffect(() => {
    let gone = false;
    const unlock = () => unlockAudio();
    window.addEventListener("pointerdown", unlock, { once: true });
    window.addEventListener("keydown", unlock, { once: true });

    void checkForUpdate().then((o) => {
      if (!gone && o) setOffer(o);
    });
    void recordVersion(() => backend.appVersion(), () => backend.reportUpdate()).catch(() => {});
    void backend.getSettings().then((s) => {
      settingsRef.current = s;
      applyAppearance(s);
    });
    void backend.getProfile().then(
      (p) => {
        if (gone || profileGiven.current) return;
        setProfileState(p);
        if (!p.ready) return;
        void readConversations().then((list) => {
          if (gone || list === null) return;
          // The newest chat opens only while the user has chosen nothing yet: an answer that
          // arrives after a click never undoes it.
          if (list.length > 0 && !chosenRef.current) {
            if (activeRef.current === null) setActiveId(list[0].id);
            showView({ kind: "chat" });
          } else if (list.length > 0 && activeRef.current === null) {
            setActiveId(list[0].id);
          }
        }, () => {});
        void readSpaces().catch(() => {});
      },
      () => {},
    );
    return () => {
      gone = true;
      window.removeEventListener("pointerdown", unlock);
      window.removeEventListener("keydown", unlock);
    };
  }, [setActiveId, showView, readConversations, readSpaces]);

  const ready = profile?.ready === true;
  useEffect(() => {
    if (!ready) return;
    return startPollLoop({
      poll: () => backend.poll(),
      markRead: (id) => backend.markRead(id),
      refreshAll: () => void refreshAll().catch(() => {}),
      playSound,
      current: () => ({
        activeId: activeRef.current,
        viewKind: viewRef.current.kind,
        notifSound: settingsRef.current ? String(settingsRef.current.notifSound) : null,
      }),
      setOffline,
    });
  }, [ready, refreshAll]);

  // Each callback stops at its first failed command, silently.
  const guard = (action: () => Promise<void>) => () => void action().catch(() => {});

  const open = (id: string) => {
    void refreshAll().catch(() => {});
    setActiveId(id);
    setView({ kind: "chat" });
  };

  const updatePrompt = (
    <>
      {offer && !installing && (
        <ConfirmDialog
          open
          title={`Update available — v${offer.version}`}
          body={<ReleaseNotes notes={offer.notes} />}
          confirmLabel="Install & restart"
          cancelLabel="Later"
          onCancel={() => setOffer(null)}
          onConfirm={() => {
            setInstalling(true);
            offer.install().catch(() => {
              setInstalling(false);
              setOffer(null);
              setInstallFailed(true);
            });
          }}
        />
      )}
      {offer && installing && (
        <AlertDialog
          open
          title={`Installing v${offer.version}…`}
          body="Downloading and installing the update. Zelkora will restart automatically."
          onClose={() => {}}
        />
      )}
      <AlertDialog
        open={installFailed}
        title={INSTALL_FAILED_TITLE}
        body={INSTALL_FAILED_BODY}
        onClose={() => setInstallFailed(false)}
      />
    </>
  );

  if (!profile || !profile.ready) {
    return (
      <>
        <OnboardingScreen
          onReady={(p) => {
            setProfile(p);
            setView({ kind: "newchat" });
          }}
        />
        {updatePrompt}
      </>
    );
  }

  const active = conversations.find((c) => c.id === activeId) ?? null;

  let main;
  if (view.kind === "settings") {
    main = (
      <SettingsPage
        onChange={(s) => {
          settingsRef.current = s;
          applyAppearance(s);
        }}
        onProfile={setProfile}
      />
    );
  } else if (view.kind === "newchat") {
    main = <NewView onOpened={open} />;
  } else if (view.kind === "spaceSettings") {
    main = <SpaceSettings key={view.spaceId} spaceId={view.spaceId} onOpenChannel={open} />;
  } else if (view.kind === "verify" && active) {
    main = (
      <VerifyView
        convo={active}
        onDone={() => {
          void refreshConversations().catch(() => {});
          setView({ kind: "chat" });
        }}
      />
    );
  } else if (view.kind === "conversationSettings" && active) {
    main = (
      <ConversationSettings
        convo={active}
        onVerify={() => setView({ kind: "verify" })}
        onRekey={guard(async () => {
          await backend.rekey(active.id);
          await refreshConversations();
        })}
        onLeave={guard(async () => {
          await backend.leaveConversation(active.id);
          setActiveId(null);
          setView({ kind: "chat" });
          await refreshAll();
        })}
        onDeleted={() => {
          setActiveId(null);
          setView({ kind: "chat" });
          void refreshAll().catch(() => {});
        }}
        onRenamed={() => void refreshAll().catch(() => {})}
      />
    );
  } else if (active) {
    main = (
      <ChatView
        convo={active}
        onVerify={() => setView({ kind: "verify" })}
        onRekey={guard(async () => {
          await backend.rekey(active.id);
          await refreshConversations();
        })}
        onOpenSettings={() => setView({ kind: "conversationSettings" })}
        onJoinGroup={(link, label) =>
          void backend.redeemInvite(link, label).then(open, () => {})
        }
        onJoinChannel={(link, spaceId, spaceName, label) =>
          void backend.redeemChannelInvite(link, spaceId, spaceName, label).then(open, () => {})
        }
      />
    );
  } else {
    main = (
      <div className="screen">
        <div className="card">
          <h2>No conversation selected</h2>
          <p className="muted">Pick a chat on the left, or start a new one.</p>
          <button className="primary" onClick={() => setView({ kind: "newchat" })}>+ New</button>
        </div>
      </div>
    );
  }

  return (
    <div className="app-shell">
      {offline && (
        <div className="offline-strip">
          Can't reach the relay — retrying. You can still read your messages; anything you send will go out once
          you're back online.
        </div>
      )}
      {updatePrompt}
      <div className="app">
        <ViewBoundary
          fallback={(retry) => (
            <div className="sidebar view-failed">
              <div className="screen">
                <p className="muted">The list could not be shown.</p>
                <button onClick={retry}>Try again</button>
              </div>
            </div>
          )}
        >
        <Sidebar
          conversations={conversations}
          spaces={spaces}
          activeId={view.kind === "chat" ? activeId : null}
          settingsActive={view.kind === "settings"}
          nickname={profile.nickname}
          onSelect={(id) => {
            setActiveId(id);
            setView({ kind: "chat" });
            void backend.markRead(id).then(() => refreshConversations()).catch(() => {});
          }}
          onNew={() => setView({ kind: "newchat" })}
          onSettings={() => setView({ kind: "settings" })}
          onOpenSpaceSettings={(spaceId) => setView({ kind: "spaceSettings", spaceId })}
          onChannelsChanged={() => void refreshAll().catch(() => {})}
          onRenamed={() => void refreshConversations().catch(() => {})}
        />
        </ViewBoundary>
        <div style={{ minWidth: 0, minHeight: 0, overflow: "hidden" }}>
          <ViewBoundary resetKey={`${view.kind}:${view.kind === "spaceSettings" ? view.spaceId : (activeId ?? "")}`}>
            {main}
          </ViewBoundary>
        </div>
      </div>
    </div>
  );
}
