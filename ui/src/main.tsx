// Mounts the root view into the page's one element. The outermost boundary is the last line of
// defence: the views have their own, and a fault that still reaches here leaves a card with a
// way back rather than an empty window.
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AppRoot } from "./views/AppRoot";
import { ViewBoundary } from "./views/ViewBoundary";

createRoot(document.getElementById("root")!).render(
  <ViewBoundary
    fallback={() => (
      <div className="screen view-failed">
        <div className="card">
          <h2>Zelkora could not show this window</h2>
          <p className="muted">Something could not be displayed. Your messages are safe on this device.</p>
          <button className="primary" onClick={() => window.location.reload()}>Reload</button>
        </div>
      </div>
    )}
  >
    <AppRoot />
  </ViewBoundary>,
);
