// The page's bridge to the back end: command calls, channels, and the dialog, file and opener
// plugins. Nothing else in the interface talks to the back end.
export { Channel } from "./channel";
export { CommandError, errorText, invoke } from "./invoke";
export { installLinkHandler } from "./links";
export { NO_SESSION_TEXT, startSession } from "./session";
import { open } from "./dialog";
import { readFile } from "./fs";
import { openUrl } from "./opener";

export const dialog = { open };
export const fs = { readFile };
export const opener = { openUrl };
