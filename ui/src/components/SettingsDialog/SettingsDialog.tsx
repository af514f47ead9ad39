// The settings dialog: chat endpoint and key, the embedding backend (a local catalogued model
// with its download, or a remote endpoint), the advanced options, the connection test and Save.
// The form is this component's own state, created when the dialog opens; the flows that change
// it live in src/settings. Its face is styled inline; the overlay, card, title and the action
// buttons are the look every modal shares.
import { useEffect, useId, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import { runConnectionTest, testResultLines } from "../../settings/connectionTest";
import { downloadSelectedModel, runningDownloads, subscribeDownloads } from "../../settings/download";
import { applyPatch, initialForm, LOG_LEVELS, PERSONAS, type FormPatch, type SettingsForm } from "../../settings/form";
import { loadSettingsForm } from "../../settings/load";
import { modelStatusLine, openModelsFolder } from "../../settings/models";
import { saveSettings } from "../../settings/save";
import { DEFAULT_CHAT_BASE_URL } from "../../store/initialState";
import { appStore } from "../../store/store";
import { DownloadProgressCard } from "../DownloadProgressCard/DownloadProgressCard";
import { Modal } from "../Modal/Modal";

const KEY_PLACEHOLDER = "sk-...";
const SAVED_KEY_PLACEHOLDER = "Leave blank to keep saved key";
const READY_COLOUR = "var(--accent)";
const NOT_DOWNLOADED_COLOUR = "#f59e0b";
const FAILED_COLOUR = "#ef4444";

const cancel = () => appStore.getState().setActiveModal("none");

const sectionStyle: CSSProperties = {
  background: "var(--surface)",
  border: "1px solid var(--border)",
  borderRadius: 8,
  padding: 12,
  marginBottom: 16,
};
const captionStyle: CSSProperties = {
  fontSize: 12,
  fontWeight: 600,
  textTransform: "uppercase",
  letterSpacing: 1,
  color: "var(--text-muted)",
  marginBottom: 10,
};
const labelStyle: CSSProperties = { display: "block", fontSize: 12, color: "var(--text-muted)", marginBottom: 4 };
const fieldStyle: CSSProperties = { marginBottom: 10 };
const inputStyle: CSSProperties = {
  width: "100%",
  padding: "8px 10px",
  borderRadius: 6,
  border: "1px solid var(--border)",
  background: "var(--surface-raised)",
  color: "var(--text)",
  fontSize: 14,
  outline: "none",
};
const savedStyle: CSSProperties = { color: "var(--accent)", fontSize: 11 };
const tabRowStyle: CSSProperties = { display: "flex", gap: 8, marginBottom: 12 };
const tabStyle = (chosen: boolean): CSSProperties => ({
  flex: 1,
  padding: "8px 10px",
  borderRadius: 6,
  border: "1px solid var(--border)",
  fontSize: 13,
  background: chosen ? "var(--accent-tint)" : "var(--surface)",
  color: chosen ? "var(--accent-hover)" : "var(--text-muted)",
});
const statusRowStyle: CSSProperties = { display: "flex", alignItems: "center", gap: 8, fontSize: 12, marginBottom: 6 };
const accentButtonStyle = (disabled: boolean): CSSProperties => ({
  padding: "3px 10px",
  borderRadius: 4,
  background: "var(--accent)",
  color: "var(--text)",
  fontSize: 12,
  opacity: disabled ? 0.6 : 1,
  cursor: disabled ? "default" : "pointer",
});
const linkButtonStyle: CSSProperties = {
  padding: 0,
  fontSize: 12,
  color: "var(--ai-accent)",
  textDecoration: "underline",
};
const noteStyle: CSSProperties = { fontSize: 11, color: "var(--text-muted)", marginTop: 8, lineHeight: 1.4 };
const advancedToggleStyle: CSSProperties = { ...linkButtonStyle, display: "block", marginBottom: 12 };
const resultStyle: CSSProperties = { fontSize: 13, marginBottom: 16 };

function Section({ caption, children }: { caption?: string; children: ReactNode }) {
  return (
    <div style={sectionStyle}>
      {caption && <div style={captionStyle}>{caption}</div>}
      {children}
    </div>
  );
}

/** A labelled field; the label names the control inside it. */
function Field({ label, children }: { label: ReactNode; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div style={fieldStyle}>
      <label style={labelStyle} htmlFor={id}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}

function KeyLabel({ saved }: { saved: boolean }) {
  return (
    <>
      API Key {saved && <span style={savedStyle}>(saved)</span>}
    </>
  );
}

export function SettingsDialog() {
  const [form, setForm] = useState<SettingsForm>(() => initialForm(appStore.getState()));
  const update = (patch: FormPatch) => setForm((f) => applyPatch(f, patch));
  const running = useSyncExternalStore(subscribeDownloads, runningDownloads);

  useEffect(() => {
    void loadSettingsForm((patch) => setForm((f) => applyPatch(f, patch)));
  }, []);

  const status = form.selectedStatus;
  const downloadBusy = form.downloading !== null || (status !== null && running.has(status.id));
  const statusLine = status && modelStatusLine(status);
  const text = (key: "chatBaseUrl" | "chatModel" | "chatKey" | "embedBaseUrl" | "embedKey" | "remoteModel") => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => update({ [key]: e.target.value }),
    style: inputStyle,
  });

  return (
    <>
      <Modal width={480} title="Settings" titleGap={16} onCancel={cancel}>
        <Section caption="Chat (required)">
          <Field label="Base URL">{(id) => <input id={id} placeholder={DEFAULT_CHAT_BASE_URL} {...text("chatBaseUrl")} />}</Field>
          <Field label={<KeyLabel saved={form.chatKeySaved} />}>
            {(id) => (
              <input
                id={id}
                type="password"
                placeholder={form.chatKeySaved ? SAVED_KEY_PLACEHOLDER : KEY_PLACEHOLDER}
                {...text("chatKey")}
              />
            )}
          </Field>
          <Field label="Model">{(id) => <input id={id} placeholder="gpt-4o-mini" {...text("chatModel")} />}</Field>
        </Section>

        <Section caption="Embeddings">
          <div style={tabRowStyle}>
            <button style={tabStyle(form.backend === "local")} onClick={() => update({ backend: "local" })}>
              Local (recommended)
            </button>
            <button style={tabStyle(form.backend === "remote")} onClick={() => update({ backend: "remote" })}>
              Remote
            </button>
          </div>
          {form.backend === "local" ? (
            <>
              <Field label="Model">
                {(id) => (
                  <select
                    id={id}
                    style={inputStyle}
                    value={form.localModel}
                    onChange={(e) => update({ localModel: e.target.value })}
                  >
                    {form.models.map((m) => (
                      <option key={m.id} value={m.id}>
                        {m.displayName}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
              {statusLine && (
                <>
                  <div style={statusRowStyle}>
                    <span style={{ color: statusLine.ready ? READY_COLOUR : NOT_DOWNLOADED_COLOUR }}>
                      {statusLine.text}
                    </span>
                    {!statusLine.ready && (
                      <button
                        style={accentButtonStyle(downloadBusy)}
                        disabled={downloadBusy}
                        onClick={() => void downloadSelectedModel(form, update)}
                      >
                        {downloadBusy ? "Downloading..." : "Download"}
                      </button>
                    )}
                  </div>
                  <button style={linkButtonStyle} onClick={() => openModelsFolder(form)}>
                    Open models folder
                  </button>
                </>
              )}
              <div style={noteStyle}>Runs locally on your device — free, private, offline.</div>
              <div style={noteStyle}>Changing the embedding model requires re-indexing your documents.</div>
            </>
          ) : (
            <>
              <Field label="Base URL">
                {(id) => <input id={id} placeholder={DEFAULT_CHAT_BASE_URL} {...text("embedBaseUrl")} />}
              </Field>
              <Field label={<KeyLabel saved={form.embedKeySaved} />}>
                {(id) => (
                  <input
                    id={id}
                    type="password"
                    placeholder={form.embedKeySaved ? SAVED_KEY_PLACEHOLDER : KEY_PLACEHOLDER}
                    {...text("embedKey")}
                  />
                )}
              </Field>
              <Field label="Model ID">
                {(id) => <input id={id} placeholder="text-embedding-3-small" {...text("remoteModel")} />}
              </Field>
            </>
          )}
        </Section>

        <button style={advancedToggleStyle} onClick={() => update({ advancedShown: !form.advancedShown })}>
          {form.advancedShown ? "Hide advanced" : "Advanced"}
        </button>
        {form.advancedShown && (
          <Section>
            <Field label="Top-K retrieval">
              {(id) => (
                <input
                  id={id}
                  type="number"
                  min={1}
                  max={20}
                  style={inputStyle}
                  value={form.topK}
                  onChange={(e) => update({ topK: Number(e.target.value) })}
                />
              )}
            </Field>
            <Field label="Persona">
              {(id) => (
                <select id={id} style={inputStyle} value={form.persona} onChange={(e) => update({ persona: e.target.value })}>
                  {PERSONAS.map((p) => (
                    <option key={p}>{p}</option>
                  ))}
                </select>
              )}
            </Field>
            <Field label="Log level">
              {(id) => (
                <select id={id} style={inputStyle} value={form.logLevel} onChange={(e) => update({ logLevel: e.target.value })}>
                  {LOG_LEVELS.map((l) => (
                    <option key={l}>{l}</option>
                  ))}
                </select>
              )}
            </Field>
          </Section>
        )}

        {form.testResult && (
          <div style={resultStyle}>
            {testResultLines(form.testResult).map((line, i) => (
              <div key={i} style={{ color: line.ok ? READY_COLOUR : FAILED_COLOUR }}>
                {line.text}
              </div>
            ))}
          </div>
        )}

        {form.saveError !== null && (
          <div role="alert" style={{ ...resultStyle, color: FAILED_COLOUR }}>
            Save failed: {form.saveError}
          </div>
        )}

        <div className="modal-actions">
          <button className="btn-secondary" onClick={cancel}>
            Cancel
          </button>
          <button className="btn-secondary" disabled={form.testing} onClick={() => void runConnectionTest(form, update)}>
            {form.testing ? "Testing..." : "Test connection"}
          </button>
          <button className="btn-primary" onClick={() => void saveSettings(form, appStore, update)}>
            Save
          </button>
        </div>
      </Modal>
      {form.downloading !== null && !form.cardClosed && (
        <DownloadProgressCard progress={form.progress} onClose={() => update({ cardClosed: true })} />
      )}
    </>
  );
}
