import { useShallow } from "zustand/react/shallow";
import type { AppStore } from "../../store/state";
import { appStore } from "../../store/store";
import { useAppStore } from "../../store/useAppStore";
import { OutlineTree } from "../OutlineTree/OutlineTree";
import "./OutlineSidebar.css";

const selectSidebar = (s: AppStore) => ({ open: s.outlineOpen, outline: s.outline });
const toggle = () => appStore.getState().toggleOutline();

export function OutlineSidebar() {
  const { open, outline } = useAppStore(useShallow(selectSidebar));
  if (!open) {
    return (
      <div className="outline-strip">
        <button className="outline-show" title="Show outline" onClick={toggle}>
          ☰
        </button>
      </div>
    );
  }
  return (
    <nav className="outline-sidebar">
      <div className="outline-header">
        <span className="outline-heading">Outline</span>
        <button className="outline-hide" title="Hide outline" onClick={toggle}>
          ←
        </button>
      </div>
      <div className="outline-body">
        {outline.length === 0 ? (
          <div className="outline-empty">No outline available</div>
        ) : (
          <OutlineTree entries={outline} depth={0} />
        )}
      </div>
    </nav>
  );
}
