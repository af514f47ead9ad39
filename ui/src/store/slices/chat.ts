import type { Slice } from "./slice";

export const chatSlice: Slice<
  "addMessage" | "appendToken" | "setStreaming" | "setPendingQuestion" | "setActiveModal"
> = (set) => ({
  addMessage: (message) => set((s) => ({ messages: [...s.messages, message] })),
  appendToken: (text) =>
    set((s) => {
      const last = s.messages[s.messages.length - 1];
      if (last?.role === "assistant") {
        return { messages: [...s.messages.slice(0, -1), { ...last, content: last.content + text }] };
      }
      return { messages: [...s.messages, { role: "assistant", content: text }] };
    }),
  setStreaming: (streaming) => set({ streaming }),
  setPendingQuestion: (pendingQuestion) => set({ pendingQuestion }),
  setActiveModal: (activeModal) => set({ activeModal }),
});
