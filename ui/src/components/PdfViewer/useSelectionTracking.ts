import { useEffect } from "react";
import { appStore } from "../../store/store";
import { viewerSelectionText } from "../../viewer/selection";

/** Keeps the store's selection equal to the document's selection in the column's text layers: set
 *  when a drag or a keyboard selection ends, wherever it ends, and cleared as soon as it is gone. */
export function useSelectionTracking(column: HTMLElement | null): void {
  useEffect(() => {
    if (!column) return;
    const current = () => viewerSelectionText(document.getSelection(), column);
    const store = () => appStore.getState();
    const set = () => {
      const text = current();
      if (text !== store().selection) store().setSelection(text);
    };
    // While a drag goes on the selection changes with every move; only its loss is taken at once.
    const clearWhenGone = () => {
      if (store().selection !== "" && current() === "") store().setSelection("");
    };
    document.addEventListener("pointerup", set);
    document.addEventListener("keyup", set);
    document.addEventListener("selectionchange", clearWhenGone);
    return () => {
      document.removeEventListener("pointerup", set);
      document.removeEventListener("keyup", set);
      document.removeEventListener("selectionchange", clearWhenGone);
    };
  }, [column]);
}
