export function ready() {
  document.body.dataset.ready = "yes";
  return "ready";
}
