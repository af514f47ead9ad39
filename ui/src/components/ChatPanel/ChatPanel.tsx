// The chat panel: the transcript with Markdown answers and citation chips, the selection
// button, the question input and the status line. The input's text is the panel's own state;
// everything else lives in the store.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useShallow } from "zustand/react/shallow";
import { askQuestion, resumePendingQuestion, selectionQuestion } from "../../chat/ask";
import { followsAfterScroll } from "../../chat/follow";
import { fragmentTarget } from "../../chat/fragmentLink";
import { jumpToCitation } from "../../chat/jump";
import { loadStoreConfig } from "../../chat/settings";
import { reindexDocument } from "../../indexing/reindex";
import { restoreQuestionOnFailure } from "../../indexing/runIndexing";
import type { AppStore, IndexState, TranscriptMessage } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { MarkdownMessage } from "../MarkdownMessage/MarkdownMessage";
import { autosizeInput } from "./autosizeInput";
import "./ChatPanel.css";

const selectPanel = (s: AppStore) => ({
  messages: s.messages,
  streaming: s.streaming,
  configured: s.configured,
  indexState: s.indexState,
  hasDoc: s.pdfDoc !== null,
  fileHash: s.fileHash,
  selection: s.selection,
});

function statusText(configured: boolean, indexState: IndexState): string {
  if (!configured) return "Not configured — open Settings (⚙) to add your API key";
  if (indexState === "ready") return "Ready to answer";
  if (indexState === "indexing") return "Indexing...";
  return "Not indexed — first ask will index this document";
}

function Chips({ message }: { message: TranscriptMessage }) {
  if (!message.citations?.length) return null;
  return (
    <div className="chat-chips">
      {message.citations.map((idx) => (
        <button key={idx} className="chat-chip" onClick={() => jumpToCitation(appStore, message, idx)}>
          p.{message.sources?.find((s) => s.idx === idx)?.page ?? idx}
        </button>
      ))}
    </div>
  );
}

export function ChatPanel() {
  const { messages, streaming, configured, indexState, hasDoc, fileHash, selection } = useAppStore(
    useShallow(selectPanel),
  );
  const [input, setInput] = useState("");
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const transcriptRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const pinnedTop = useRef(0);
  const refitAfterSend = useRef(false);

  const sendQuestion = (text?: string) => {
    const question = text ?? input.trim();
    if (question === "") return;
    setInput("");
    refitAfterSend.current = true;
    void askQuestion(appStore, question);
  };
  const latestSend = useRef(sendQuestion);
  latestSend.current = sendQuestion;

  useEffect(() => {
    void loadStoreConfig(appStore);
    return resumePendingQuestion(appStore, () => latestSend.current);
  }, []);
  useEffect(() => restoreQuestionOnFailure(appStore, setInput), []);

  useLayoutEffect(() => {
    if (refitAfterSend.current && inputRef.current) autosizeInput(inputRef.current);
    refitAfterSend.current = false;
  }, [input]);

  // The transcript follows the answer while the reader is at its end; a new question brings it
  // back. An empty transcript has nothing to follow, so the mount reads no layout.
  useEffect(() => {
    const el = transcriptRef.current;
    if (!el || (messages.length === 0 && !streaming)) return;
    if (messages[messages.length - 1]?.role === "user") following.current = true;
    if (!following.current) return;
    el.scrollTop = el.scrollHeight;
    pinnedTop.current = el.scrollTop;
  }, [messages, streaming]);

  const onTranscriptScroll = () => {
    const el = transcriptRef.current;
    if (el) following.current = followsAfterScroll(el, pinnedTop.current, following.current);
  };

  // A link to a place in the transcript (a footnote and its way back) scrolls the transcript there.
  const onTranscriptClick = (e: MouseEvent<HTMLDivElement>) => {
    const el = transcriptRef.current;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    const target = el && link ? fragmentTarget(link, el) : null;
    if (el && target) el.scrollTop += target.getBoundingClientRect().top - el.getBoundingClientRect().top;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // While an input method composes (CJK), Enter confirms the composition, not the question.
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      sendQuestion();
    }
  };

  const askAboutSelection = () => {
    const question = selectionQuestion(appStore.getState().selection);
    if (question !== null) sendQuestion(question);
  };

  const inputDisabled = !configured || streaming || !hasDoc;
  return (
    <aside className="chat-panel">
      <div className="chat-header">
        <div className="chat-title">
          <span className="chat-mark">✦</span>
          <span>Ask Quorel</span>
        </div>
        <button className="chat-settings" title="Settings" onClick={() => appStore.getState().setActiveModal("setup")}>
          ⚙
        </button>
      </div>

      <div className="chat-transcript" ref={transcriptRef} onScroll={onTranscriptScroll} onClick={onTranscriptClick}>
        {messages.length === 0 && !hasDoc && (
          <div className="chat-intro">
            <strong>Ask questions about your PDF.</strong>
            Open a document, then type a question here. Quorel will ground its answer in the text and show clickable
            page citations.
          </div>
        )}
        {messages.map((m, i) => (
          <div key={i}>
            <div className="chat-label">{m.role === "user" ? "You" : "Quorel"}</div>
            {m.role === "user" ? (
              <div className="chat-bubble user">{m.content}</div>
            ) : (
              <div className="chat-bubble assistant">
                <MarkdownMessage content={m.content} />
              </div>
            )}
            {m.role === "assistant" && <Chips message={m} />}
          </div>
        ))}
        {streaming && (
          <div className="chat-thinking">
            <span className="chat-dot" />
            <span>Thinking...</span>
          </div>
        )}
      </div>

      {selection !== "" && (
        <button className="chat-ask-selection" disabled={streaming} onClick={askAboutSelection}>
          Ask about this selection
        </button>
      )}

      <div className="chat-input-area">
        <div className="chat-input-row">
          <textarea
            ref={inputRef}
            className="chat-input"
            rows={1}
            value={input}
            placeholder={configured ? "Ask anything..." : "Configure API key to ask..."}
            disabled={inputDisabled}
            onChange={(e) => {
              setInput(e.target.value);
              autosizeInput(e.target);
            }}
            onKeyDown={onKeyDown}
          />
          <button className="chat-send" disabled={inputDisabled || input.trim() === ""} onClick={() => sendQuestion()}>
            Send
          </button>
        </div>
        <div className="chat-status">
          <span>{statusText(configured, indexState)}</span>
          {configured && indexState === "ready" && fileHash && (
            <button
              className="chat-reindex"
              title="Delete existing index and rebuild with current embedding model"
              onClick={() => void reindexDocument(appStore)}
            >
              Reindex
            </button>
          )}
        </div>
      </div>
    </aside>
  );
}
