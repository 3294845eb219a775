// The File ▸ Recent panel: one entry per remembered file, most recent first.

import { isSoundHandle } from "./files";
import { relativeAge, type RecentFileRecord } from "./recent";
import type { Scope } from "./scope";

export const noRecentText = "No recent sounds";

export interface RecentMenuDeps {
  list(): Promise<RecentFileRecord[]>;
  reopen(record: RecentFileRecord): unknown;
  closeMenus(): void;
}

/** Returns the renderer of the panel; each call reads the store anew. */
export function recentListRenderer(panel: HTMLElement, deps: RecentMenuDeps, scope: Scope): () => Promise<void> {
  // The entries as last rendered, in the panel's order; the panel listens for all of them.
  let shown: readonly RecentFileRecord[] = [];
  scope.listen(panel, "click", (event) => {
    const item = (event.target as HTMLElement).closest?.("button");
    const record = item ? shown[Array.from(panel.children).indexOf(item)] : undefined;
    if (!record) return;
    event.stopPropagation();
    deps.closeMenus();
    void deps.reopen(record);
  });
  return async () => {
    const records = await deps.list();
    shown = records;
    if (records.length === 0) {
      const empty = document.createElement("div");
      empty.className = "empty";
      empty.textContent = noRecentText;
      panel.replaceChildren(empty);
      return;
    }
    const now = Date.now();
    panel.replaceChildren(
      ...records.map((record) => {
        const item = document.createElement("button");
        item.type = "button";
        item.setAttribute("role", "menuitem");
        item.title = isSoundHandle(record.handle) ? record.handle.nativePath : record.name;
        const name = document.createElement("span");
        name.className = "recent-name";
        name.textContent = record.name;
        const when = document.createElement("span");
        when.className = "when";
        when.textContent = relativeAge(record.time, now);
        item.append(name, when);
        return item;
      }),
    );
  };
}
