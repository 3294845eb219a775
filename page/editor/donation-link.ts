// Help ▸ Tip Fenmark a coffee: the donation page named in the maker's feed,
// checked here and again by the program before the browser opens it.

import { checkDonationFeed, feedServices, feedTimeoutMs, fetchFeed, type FeedServices } from "./update-feed";
import { Scope } from "./scope";

export const donationFailed = "Could not open the donation page. Check your internet connection and try again.";

export interface DonationServices extends FeedServices {
  /** Where a failure is reported: the status bar. */
  notify?: (text: string) => void;
}

/** The open operation; a second choice while one request runs does nothing. */
export function makeDonationLink(services: DonationServices = {}): () => Promise<void> {
  const { isDesktop, invoke, fetch: fetcher } = feedServices(services);
  const notify = services.notify ?? (() => undefined);
  let busy = false;

  return async () => {
    if (busy) return;
    busy = true;
    const abort = new AbortController();
    const request = new Scope();
    request.timeout(() => abort.abort(), feedTimeoutMs);
    try {
      const url = checkDonationFeed(await fetchFeed(fetcher, abort.signal, "Donation"));
      if (isDesktop()) await invoke("open_donation_url", { url });
      else window.open(url, "_blank", "noopener,noreferrer");
    } catch {
      notify(donationFailed);
    } finally {
      request.dispose();
      busy = false;
    }
  };
}
