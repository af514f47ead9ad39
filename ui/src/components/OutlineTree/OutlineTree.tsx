import { useState } from "react";
import type { OutlineEntry } from "../../pdf/types";
import { appStore } from "../../store/store";
import { goToOutlineItem } from "../../viewer/outlineNav";
import "./OutlineTree.css";

/** One level of the outline; each level keeps its own set of expanded entries. */
export function OutlineTree({ entries, depth }: { entries: OutlineEntry[]; depth: number }) {
  // The expanded entries belong to these entries: another document's outline starts collapsed.
  const [state, setState] = useState({ entries, expanded: new Set<number>() as ReadonlySet<number> });
  const expanded = state.entries === entries ? state.expanded : new Set<number>();
  const click = (entry: OutlineEntry, index: number) => {
    if (entry.dest) void goToOutlineItem(appStore, entry.dest);
    if (entry.items.length > 0) {
      const next = new Set(expanded);
      if (!next.delete(index)) next.add(index);
      setState({ entries, expanded: next });
    }
  };
  return (
    <ul className="outline-list" data-depth={depth}>
      {entries.map((entry, index) => (
        <li key={index}>
          <button className="outline-entry" title={entry.title} onClick={() => click(entry, index)}>
            {entry.items.length > 0 && <span className="outline-twisty">{expanded.has(index) ? "▼" : "▶"}</span>}
            {entry.title}
          </button>
          {expanded.has(index) && <OutlineTree entries={entry.items} depth={depth + 1} />}
        </li>
      ))}
    </ul>
  );
}
