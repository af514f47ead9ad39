// The settings dialog's form: its first values, how the stored settings fill it, which model
// status it shows, and the `Settings` record that Test connection and Save send. The form lives
// in the dialog's own state from its opening to its closing; the flows change it by patches.
import type {
  ConnectionTestResult,
  DownloadProgress,
  EmbeddingModelInfo,
  ModelStatus,
  Settings,
} from "../records/records";
import { DEFAULT_CHAT_BASE_URL } from "../store/initialState";
import type { AppState } from "../store/state";

export const DEFAULT_CHAT_MODEL = "gpt-4o-mini";
export const DEFAULT_LOCAL_MODEL = "nomic-embed-text-v1.5";
export const DEFAULT_TOP_K = 6;
export const DEFAULT_PERSONA = "Explain simply";
export const DEFAULT_LOG_LEVEL = "info";
export const PERSONAS = ["Explain simply", "Cite sources strictly", "Summarize"];
export const LOG_LEVELS = ["error", "warn", "info", "debug", "trace"];

export type EmbedBackend = "local" | "remote";

export interface SettingsForm {
  chatBaseUrl: string;
  chatModel: string;
  /** Typed by the user; never filled from the back end. */
  chatKey: string;
  localModel: string;
  backend: EmbedBackend;
  embedBaseUrl: string;
  embedKey: string;
  remoteModel: string;
  topK: number;
  persona: string;
  logLevel: string;
  advancedShown: boolean;
  testing: boolean;
  /** What `has_api_key` said when the dialog opened. */
  chatKeySaved: boolean;
  embedKeySaved: boolean;
  testResult: ConnectionTestResult | null;
  models: EmbeddingModelInfo[];
  selectedStatus: ModelStatus | null;
  /** The model whose download this dialog runs, until `download_model_cmd` has returned. */
  downloading: string | null;
  /** The user closed the progress card of the running download. */
  cardClosed: boolean;
  progress: DownloadProgress | null;
  /** Why the last Save failed, shown in the dialog until the next Save. */
  saveError: string | null;
}

export type FormPatch = Partial<SettingsForm>;
export type FormUpdate = (patch: FormPatch) => void;

/** The form as the dialog opens, from the store's configuration mirror. */
export function initialForm(state: Pick<AppState, "baseUrl" | "chatModel" | "embeddingModel">): SettingsForm {
  return {
    chatBaseUrl: state.baseUrl,
    chatModel: state.chatModel,
    chatKey: "",
    localModel: state.embeddingModel,
    backend: "local",
    embedBaseUrl: "",
    embedKey: "",
    remoteModel: "",
    topK: DEFAULT_TOP_K,
    persona: DEFAULT_PERSONA,
    logLevel: DEFAULT_LOG_LEVEL,
    advancedShown: false,
    testing: false,
    chatKeySaved: false,
    embedKeySaved: false,
    testResult: null,
    models: [],
    selectedStatus: null,
    downloading: null,
    cardClosed: false,
    progress: null,
    saveError: null,
  };
}

/** The form fields the stored settings fill; empty texts fall back to the defaults, and the
 *  remote fields stay as they are unless a text is stored. */
export function formFromSettings(settings: Settings): FormPatch {
  return {
    chatBaseUrl: settings.chatBaseUrl || DEFAULT_CHAT_BASE_URL,
    chatModel: settings.chatModel || DEFAULT_CHAT_MODEL,
    localModel: settings.embedModel || DEFAULT_LOCAL_MODEL,
    backend: settings.embedBackend === "remote" ? "remote" : "local",
    ...(settings.embedBaseUrl ? { embedBaseUrl: settings.embedBaseUrl } : {}),
    ...(settings.embedModelRemote ? { remoteModel: settings.embedModelRemote } : {}),
    topK: Number(settings.topK) || DEFAULT_TOP_K,
    persona: settings.persona || DEFAULT_PERSONA,
    logLevel: settings.logLevel || DEFAULT_LOG_LEVEL,
  };
}

/** The status of the local model from the list fetched last; none for the remote backend. */
export function selectedStatusOf(form: SettingsForm): ModelStatus | null {
  if (form.backend === "remote") return null;
  return form.models.find((m) => m.id === form.localModel)?.status ?? null;
}

/** The form after a patch. A change of the local model, the model list or the backend takes the
 *  selected status anew from the list; otherwise it stays (after a download it is the status the
 *  back end reported for the downloaded model). */
export function applyPatch(form: SettingsForm, patch: FormPatch): SettingsForm {
  const next = { ...form, ...patch };
  if (next.localModel !== form.localModel || next.models !== form.models || next.backend !== form.backend) {
    next.selectedStatus = selectedStatusOf(next);
  }
  return next;
}

/** The `settings` argument of `set_settings`; texts go as typed, without trimming. The remote
 *  fields go with the remote backend only, an emptied one as the empty text (which the back end
 *  stores and reads as not set); with the local backend they go as null, which keeps what is stored. */
export function buildSettingsPayload(form: SettingsForm): Settings {
  const remote = form.backend === "remote";
  return {
    chatBaseUrl: form.chatBaseUrl,
    chatModel: form.chatModel,
    embedBackend: form.backend,
    embedModel: form.localModel,
    embedBaseUrl: remote ? form.embedBaseUrl : null,
    embedModelRemote: remote ? form.remoteModel : null,
    topK: form.topK,
    persona: form.persona,
    logLevel: form.logLevel,
    configured: true,
  };
}
