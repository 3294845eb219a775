// Help ▸ Check for Updates: asks the maker's feed for this platform's latest
// release and offers its installer, which the program opens in the browser.
// Each check has a generation number; only the newest one writes to the
// dialog, and closing the dialog makes every running one stale.

import { byId } from "./dom";
import type { Scope } from "./scope";
import {
  compareReleases,
  feedServices,
  feedTimeoutMs,
  fetchFeed,
  findRelease,
  type FeedServices,
  type ReleaseEntry,
} from "./update-feed";

export interface Product {
  /** The feed's key of this application. */
  app: string;
  /** The name the user reads. */
  product: string;
  version: string;
  revision: number;
}

export interface UpdateDialogParts {
  dialog: HTMLDialogElement;
  current: HTMLElement;
  status: HTMLElement;
  details: HTMLElement;
  retry: HTMLButtonElement;
  download: HTMLButtonElement;
}

export const updateTexts = {
  idle: "Choose Check for Updates from Help.",
  checking: "Checking Fenmark for updates…",
  unsupported: "Update checks are available in the Windows desktop app.",
  upToDate: "You’re up to date.",
  upToDateDetails: "You already have the latest published release or a newer build.",
  nonePublished: "No Windows update is published for this edition yet.",
  failed: "Could not check for updates.",
  failedDetails: "Check your internet connection and try again.",
  opened: "The download has opened in your browser. Save your work and close the app before running the installer.",
  openFailed: "Could not open your browser. Try Download Update again.",
} as const;

export const offeredText = (product: string, entry: ReleaseEntry): string =>
  `${product} ${entry.version} (${entry.revision}) is available.`;

export const offeredDetails = (bytes: number): string =>
  `Download size: ${(bytes / 1_000_000).toFixed(1)} MB. The installer downloads in your browser. Save your work and close the app before installing.`;

export function updateDialogParts(): UpdateDialogParts {
  return {
    dialog: byId("updates-dialog"),
    current: byId("updates-current"),
    status: byId("updates-status"),
    details: byId("updates-details"),
    retry: byId("updates-retry"),
    download: byId("updates-download"),
  };
}

/** Wires the dialog once and returns the check, which "Try Again" runs too. */
export function makeUpdateDialog(
  product: Product,
  scope: Scope,
  services: FeedServices = {},
  parts: UpdateDialogParts = updateDialogParts(),
): () => Promise<void> {
  const { isDesktop, invoke, fetch: fetcher } = feedServices(services);
  const { dialog, status, details, retry, download } = parts;
  let generation = 0;
  let controller: AbortController | null = null;
  let release: ReleaseEntry | null = null;

  parts.current.textContent = `Installed: ${product.product} ${product.version} (${product.revision})`;
  const setBusy = (busy: boolean): void => dialog.setAttribute("aria-busy", String(busy));
  // Closing is also seen through the dialog's own state: its close event comes a moment later.
  const stillCurrent = (run: number): boolean => run === generation && dialog.open;

  const check = async (): Promise<void> => {
    controller?.abort();
    const abort = new AbortController();
    controller = abort;
    const run = ++generation;
    release = null;
    download.hidden = true;
    download.disabled = false;
    retry.hidden = true;
    details.textContent = "";
    status.textContent = updateTexts.checking;
    setBusy(true);
    if (!dialog.open) dialog.showModal();
    const cancelTimeout = scope.timeout(() => abort.abort(), feedTimeoutMs);
    try {
      const platform = isDesktop() ? await invoke<string>("update_platform") : "unsupported";
      if (!stillCurrent(run)) return;
      if (platform === "unsupported") {
        status.textContent = updateTexts.unsupported;
        return;
      }
      const feed = await fetchFeed(fetcher, abort.signal, "Update");
      if (!stillCurrent(run)) return;
      const entry = findRelease(feed, product.app, platform);
      if (!entry) {
        status.textContent = updateTexts.nonePublished;
      } else if (compareReleases(entry, product) === 1) {
        release = entry;
        status.textContent = offeredText(product.product, entry);
        details.textContent = offeredDetails(entry.bytes);
        download.hidden = false;
      } else {
        status.textContent = updateTexts.upToDate;
        details.textContent = updateTexts.upToDateDetails;
      }
    } catch {
      // The failure's own text (a network error, a rule of the feed) is not for the user.
      if (!stillCurrent(run)) return;
      status.textContent = updateTexts.failed;
      details.textContent = updateTexts.failedDetails;
      retry.hidden = false;
    } finally {
      cancelTimeout();
      if (run === generation) {
        setBusy(false);
        if (controller === abort) controller = null;
      }
    }
  };

  const openDownload = async (): Promise<void> => {
    if (!release || download.disabled) return;
    const run = generation;
    download.disabled = true;
    let text: string = updateTexts.opened;
    try {
      await invoke("open_update_download", { version: release.version });
    } catch {
      text = updateTexts.openFailed;
    }
    if (!stillCurrent(run)) return;
    details.textContent = text;
    download.disabled = false;
  };

  scope.listen(retry, "click", () => void check());
  scope.listen(download, "click", () => void openDownload());
  scope.listen(dialog, "close", () => {
    // Reopened by a new check before this event came: that check is the current one.
    if (dialog.open) return;
    generation++;
    controller?.abort();
    controller = null;
    setBusy(false);
  });
  return check;
}
