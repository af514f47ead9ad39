// The selection the store holds: the document's selection while it lies in a page's text layer of
// the viewer, and nothing otherwise.

const inTextLayer = (node: Node | null, column: Element): boolean => {
  const element = node instanceof Element ? node : (node?.parentElement ?? null);
  return element !== null && column.contains(element) && element.closest(".textLayer") !== null;
};

/** The selected text when the selection starts or ends in a text layer inside `column`, else "". */
export function viewerSelectionText(selection: Selection | null, column: Element): string {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return "";
  const range = selection.getRangeAt(0);
  if (!inTextLayer(range.startContainer, column) && !inTextLayer(range.endContainer, column)) return "";
  return selection.toString();
}
