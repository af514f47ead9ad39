import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./components/App/App";
import { setPdfWorker } from "./pdf/library";
import { installLinkHandler } from "./platform";
// After the components' own rules, so that the shared classes (btn-accent-active) win over them.
import "./styles.css";

setPdfWorker();
installLinkHandler(document);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
