// Help ▸ "Connect an AI agent…": how to let an agent drive this window, the
// switch for this window's HTTP endpoint, and the command reference and guide.
// Loaded on first use; the dialog is built once and kept.

import "./agent-dialog.css";
import { agentGuide, toolCatalogue } from "./catalogue";
import { defaultMcpPort } from "../../facts";
import type { Scope } from "../scope";

export interface AgentDialogServices {
  invoke<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  isDesktop(): boolean;
  /** Marks a control's letter for Alt + letter; without it the letter is only recorded. */
  applyMnemonic?(element: HTMLElement, letter: string): void;
  /** The built dialog's listeners belong to it. */
  scope: Scope;
}

interface AutomationInfo {
  exe_path: string;
  guide_path: string | null;
  http_error: string | null;
  http_running: boolean;
  http_url: string;
  stdio: boolean;
}

const serverKey = "ovrasound";

/**
 * While the dialog is open, how often it reads the endpoint's state again:
 * the command-line client or a later launch may switch it meanwhile.
 */
export const localAccessWatchMs = 1000;

/**
 * The command-line examples for the endpoint at `httpUrl`: the client tries
 * the default port unless told another.
 */
export function cliCommands(httpUrl = ""): string {
  let port = defaultMcpPort;
  try {
    port = Number(new URL(httpUrl).port || defaultMcpPort);
  } catch {
    // no endpoint address known: the default
  }
  const portOption = port === defaultMcpPort ? "" : ` -Port ${port}`;
  return ["ovra-cli -Help", `ovra-cli -Tool get_state${portOption}`].join("\n");
}

interface DialogElements {
  dialog: HTMLDialogElement;
  http: HTMLInputElement;
  status: HTMLElement;
  url: HTMLElement;
  cli: HTMLElement;
  copyUrl: HTMLButtonElement;
  config: HTMLElement;
  copyConfig: HTMLButtonElement;
  copyStatus: HTMLElement;
  guidePath: HTMLElement;
  /** Refreshes begun; one that begins during a reading outdates it. */
  refreshes: number;
  /** True while a refresh waits for its answers. */
  busy: boolean;
  /** What the last answer showed, to tell whether a later one changed anything. */
  shown: string | null;
  /** Starts reading the state again and again until the dialog closes. */
  watch?: () => void;
}

let parts: DialogElements | null = null;

type Child = Node | string;

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) element.setAttribute(key, value);
  element.append(...children);
  return element;
}

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function build(services: AgentDialogServices): DialogElements {
  const lettered: [HTMLElement, string][] = [];
  const letter = <T extends HTMLElement>(element: T, key: string): T => {
    lettered.push([element, key]);
    return element;
  };
  const copyButton = (label: string, source: string, key: string, disabled: boolean): HTMLButtonElement => {
    const button = letter(el("button", { type: "button", "data-copy": source }, label), key);
    button.disabled = disabled;
    return button;
  };

  const http = el("input", { type: "checkbox", id: "ai-http", "aria-describedby": "ai-status" });
  const status = el("p", { id: "ai-status", role: "status", "aria-live": "polite" });
  const url = el("pre", { id: "ai-url", "aria-label": "Local MCP URL" });
  const copyUrl = copyButton("Copy URL", "ai-url", "u", true);
  const config = el("pre", { id: "ai-config", "aria-label": "MCP configuration" });
  const copyConfig = copyButton("Copy MCP settings", "ai-config", "m", true);
  const cli = el("pre", { id: "ai-cli", "aria-label": "Command-line client examples" }, cliCommands());
  const copyCli = copyButton("Copy CLI commands", "ai-cli", "p", false);
  const copyStatus = el("p", { id: "ai-copy-status", role: "status", "aria-live": "polite" });
  const tools = el("ul", { id: "ai-tools" });
  for (const tool of toolCatalogue) tools.append(el("li", {}, el("code", {}, tool.name), ` — ${tool.description}`));
  const guide = el("pre", { id: "ai-guide" }, agentGuide);
  const guidePath = el("p", { id: "ai-guide-path" });
  guidePath.hidden = true;
  const close = letter(el("button", { type: "submit", class: "primary", autofocus: "" }, "Close"), "c");

  const webNote = el(
    "p",
    { id: "ai-web-note" },
    "MCP and CLI access are available in the Windows desktop app. This browser edition includes the guide and command reference.",
  );
  const desktop = el(
    "section",
    { id: "ai-desktop" },
    el("h3", {}, "Use this window"),
    letter(
      el("label", { class: "ai-checkbox" }, http, " Allow local programs to control this window for this session"),
      "a",
    ),
    status,
    el("div", { class: "ai-command" }, url, copyUrl),
    el("h3", {}, "Open a separate window"),
    el("p", {}, "Add this configuration to your MCP client to give it its own app window."),
    el("div", { class: "ai-command" }, config, copyConfig),
  );
  const dialog = el(
    "dialog",
    { id: "ai-dialog", "aria-labelledby": "ai-title" },
    el("h2", { id: "ai-title" }, "Connect an AI agent"),
    webNote,
    desktop,
    el("h3", {}, "Command-line client"),
    el(
      "p",
      {},
      "Run these commands in a terminal. Add ",
      el("code", {}, "-Launch"),
      " to open the app if it is closed.",
    ),
    el("div", { class: "ai-command" }, cli, copyCli),
    copyStatus,
    el("details", {}, el("summary", {}, "Command reference"), tools),
    el("details", {}, el("summary", {}, "Full agent guide"), guide),
    guidePath,
    el("form", { method: "dialog", class: "row dialog-buttons" }, close),
  );
  document.body.append(dialog);

  for (const [element, key] of lettered) {
    if (services.applyMnemonic) services.applyMnemonic(element, key);
    else element.dataset.mnemonic = key;
  }
  const onDesktop = services.isDesktop();
  desktop.hidden = !onDesktop;
  webNote.hidden = onDesktop;

  const built: DialogElements = {
    dialog,
    http,
    status,
    url,
    cli,
    copyUrl,
    config,
    copyConfig,
    copyStatus,
    guidePath,
    refreshes: 0,
    busy: false,
    shown: null,
  };
  services.scope.listen(http, "change", () => void refreshLocalAccess(services, built, http.checked));
  if (onDesktop) {
    let stopWatching: (() => void) | null = null;
    services.scope.listen(dialog, "close", () => {
      stopWatching?.();
      stopWatching = null;
    });
    built.watch = () => {
      stopWatching ??= services.scope.interval(() => void watchLocalAccess(services, built), localAccessWatchMs);
    };
  }
  for (const button of dialog.querySelectorAll<HTMLButtonElement>("button[data-copy]")) {
    services.scope.listen(button, "click", async () => {
      const source = document.getElementById(button.dataset.copy as string);
      try {
        await navigator.clipboard.writeText(source?.textContent ?? "");
        copyStatus.textContent = "Copied to clipboard.";
      } catch {
        copyStatus.textContent = "Copy failed. Select the text to copy it manually.";
      }
    });
  }
  return built;
}

/** The MCP client configuration for a separate instance over standard input. */
export function clientConfig(exePath: string): string {
  return JSON.stringify({ mcpServers: { [serverKey]: { command: exePath, args: ["--mcp"] } } }, null, 2);
}

async function refreshLocalAccess(
  services: AgentDialogServices,
  ui: DialogElements,
  requested?: boolean,
): Promise<void> {
  ui.status.textContent = requested === undefined ? "Checking local access…" : "Changing local access…";
  ui.http.disabled = true;
  ui.refreshes += 1;
  ui.busy = true;
  try {
    let changeError: string | null = null;
    if (requested !== undefined) {
      try {
        await services.invoke("automation_set_http", { enabled: requested });
      } catch (error) {
        changeError = failureText(error);
      }
    }
    let info: AutomationInfo;
    try {
      info = await services.invoke<AutomationInfo>("automation_info");
    } catch (error) {
      ui.status.textContent = `Could not read local access status: ${changeError ?? failureText(error)}`;
      ui.shown = null;
      return;
    }
    showLocalAccess(ui, info, changeError);
  } finally {
    ui.busy = false;
  }
}

/**
 * Reads the state again while the dialog is open and shows it only when it
 * changed, so that the status line is not read out again for nothing and a
 * failed switch keeps its reason until something changes.
 */
async function watchLocalAccess(services: AgentDialogServices, ui: DialogElements): Promise<void> {
  if (ui.busy || !ui.dialog.open) return;
  const refreshes = ui.refreshes;
  let info: AutomationInfo;
  try {
    info = await services.invoke<AutomationInfo>("automation_info");
  } catch {
    // The next reading, or the next opening, says why.
    return;
  }
  if (!ui.dialog.open || ui.busy || ui.refreshes !== refreshes) return;
  if (infoKey(info) !== ui.shown) showLocalAccess(ui, info, null);
}

function infoKey(info: AutomationInfo): string {
  const { exe_path, guide_path, http_error, http_running, http_url, stdio } = info;
  return JSON.stringify([exe_path, guide_path, http_error, http_running, http_url, stdio]);
}

function showLocalAccess(ui: DialogElements, info: AutomationInfo, changeError: string | null): void {
  ui.shown = infoKey(info);
  ui.http.checked = info.http_running;
  ui.http.disabled = info.stdio;
  ui.status.textContent =
    changeError !== null
      ? `Could not change local access: ${changeError}`
      : info.http_running
        ? "Local access is on."
        : info.http_error
          ? info.http_error
          : info.stdio
            ? "This window is connected by stdio."
            : "Local access is off.";
  ui.url.textContent = info.http_url;
  ui.copyUrl.disabled = info.http_url === "";
  ui.cli.textContent = cliCommands(info.http_url);
  ui.config.textContent = clientConfig(info.exe_path);
  ui.copyConfig.disabled = info.exe_path === "";
  ui.guidePath.textContent = `Installed guide: ${info.guide_path ?? "AGENTS.md beside the executable"}`;
  ui.guidePath.hidden = false;
}

/** Opens the dialog, building it on the first call; an open dialog is left alone. */
export async function showAIHelp(services: AgentDialogServices): Promise<void> {
  parts ??= build(services);
  if (parts.dialog.open) return;
  parts.copyStatus.textContent = "";
  parts.dialog.showModal();
  if (!services.isDesktop()) return;
  parts.watch?.();
  await refreshLocalAccess(services, parts);
}
