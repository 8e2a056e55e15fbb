// Mounts the root view into the page's one element.
import { createRoot } from "react-dom/client";
import "./styles.css";
import { AppRoot } from "./views/AppRoot";

createRoot(document.getElementById("root")!).render(<AppRoot />);
