import { useEffect } from "react";
import { appStore } from "../../store/store";
import { viewerSelectionText } from "../../viewer/selection";

/** Sets the store's selection from the viewer alone: a mouse button released in the column takes
 *  the text selected in its text layers (a drag may end beside the page), or the empty text when
 *  that click left nothing selected; a key released with text selected there takes that text.
 *  Focus, clicks and typing elsewhere (chat panel, toolbar, outline, dialogs) leave it as it is,
 *  so a question typed after selecting still goes with the selection. */
export function useSelectionTracking(column: HTMLElement | null): void {
  useEffect(() => {
    if (!column) return;
    const set = (text: string) => {
      if (text !== appStore.getState().selection) appStore.getState().setSelection(text);
    };
    // Read once the release has had its effect: a click inside a selection collapses it only after
    // the pointerup listeners have run.
    let pending: ReturnType<typeof setTimeout> | undefined;
    const onPointerUp = (event: PointerEvent) => {
      if (!(event.target instanceof Node && column.contains(event.target))) return;
      clearTimeout(pending);
      pending = setTimeout(() => set(viewerSelectionText(document.getSelection(), column)));
    };
    const onKeyUp = () => {
      const text = viewerSelectionText(document.getSelection(), column);
      if (text !== "") set(text);
    };
    document.addEventListener("pointerup", onPointerUp);
    document.addEventListener("keyup", onKeyUp);
    return () => {
      clearTimeout(pending);
      document.removeEventListener("pointerup", onPointerUp);
      document.removeEventListener("keyup", onKeyUp);
    };
  }, [column]);
}
