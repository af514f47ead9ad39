import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./components/App/App";
import { setPdfWorker } from "./pdf/library";
import { installLinkHandler, NO_SESSION_TEXT, startSession } from "./platform";
// After the components' own rules, so that the shared classes (btn-accent-active) win over them.
import "./styles.css";

setPdfWorker();
installLinkHandler(document);

// Without a session no call could succeed, so the reader does not mount and makes none.
const hasSession = startSession() !== null;
createRoot(document.getElementById("root")!).render(
  <StrictMode>{hasSession ? <App /> : <p>{NO_SESSION_TEXT}</p>}</StrictMode>,
);
