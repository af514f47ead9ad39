// The file-open dialog. The back end shows its native chooser; when it has none (the headless
// host), it answers with NO_NATIVE_DIALOG and the page falls back to the browser's own picker,
// whose file is kept here so that fs.readFile can hand out its bytes.
import { CommandError, invoke } from "./invoke";

/** The error text by which the back end says that it cannot show a native dialog. */
export const NO_NATIVE_DIALOG = "no native dialog";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}

/** The chosen path, a list of them, or null when the dialog was cancelled. */
export type OpenDialogResult = string | string[] | null;

const pickedFiles = new Map<string, File>();

/** The file the browser's picker returned under this path, if any. */
export function pickedFile(path: string): File | undefined {
  return pickedFiles.get(path);
}

function browserPicker(options: OpenDialogOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = (options.filters ?? []).flatMap((f) => f.extensions.map((e) => `.${e}`)).join(",");
    input.style.display = "none";
    const finish = (path: string | null) => {
      input.remove();
      resolve(path);
    };
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      if (!file) return finish(null);
      pickedFiles.set(file.name, file);
      finish(file.name);
    });
    input.addEventListener("cancel", () => finish(null));
    document.body.append(input);
    input.click();
  });
}

export async function open(options: OpenDialogOptions): Promise<OpenDialogResult> {
  try {
    return await invoke<OpenDialogResult>("dialog.open", { options });
  } catch (e) {
    if (e instanceof CommandError && e.message.toLowerCase().includes(NO_NATIVE_DIALOG)) {
      return browserPicker(options);
    }
    throw e;
  }
}
