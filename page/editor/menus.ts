// The menubar's pointer behaviour: a click opens or closes a menu, hovering
// switches between open menus, a click elsewhere closes them.

export interface MenuHooks {
  /** Runs just before a closed menu opens by a click (enabling, Recent list). */
  beforeOpen(): void;
}

export function menus(root: ParentNode = document): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(".menubar .menu"));
}

export function closeMenus(root: ParentNode = document): void {
  for (const submenu of root.querySelectorAll<HTMLElement>(".recent-submenu.open")) submenu.classList.remove("open");
  root.querySelector("#recent-trigger")?.setAttribute("aria-expanded", "false");
  for (const menu of menus(root)) {
    menu.classList.remove("open");
    menu.querySelector(".menu-btn")?.setAttribute("aria-expanded", "false");
  }
}

function open(menu: HTMLElement): void {
  menu.classList.add("open");
  menu.querySelector(".menu-btn")?.setAttribute("aria-expanded", "true");
}

export function setupMenuPointer(hooks: MenuHooks): void {
  for (const menu of menus()) {
    const button = menu.querySelector<HTMLElement>(".menu-btn");
    if (!button) continue;
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      const wasOpen = menu.classList.contains("open");
      closeMenus();
      if (wasOpen) return;
      hooks.beforeOpen();
      open(menu);
    });
    menu.addEventListener("pointerenter", () => {
      const other = menus().find((m) => m !== menu && m.classList.contains("open"));
      if (!other) return;
      closeMenus();
      open(menu);
    });
  }
  // The Recent trigger opens its submenu; its click must not close the File menu.
  document.getElementById("recent-trigger")?.addEventListener("click", (event) => event.stopPropagation());
  window.addEventListener("click", () => closeMenus());
}
