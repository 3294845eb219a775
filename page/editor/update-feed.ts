// The maker's update feed: where it lives, how it is fetched, and the rules a
// release entry and the donation address must pass before anything is shown
// or handed to the browser.

import { webHost } from "../facts";
import type { PageCommand } from "../page-commands";
import { invoke as shellInvoke, isDesktop as shellIsDesktop } from "../shim";

export const updateFeedUrl = `https://${webHost}/api/updates/`;
export const feedTimeoutMs = 15_000;
/** Nothing cached, no cookies sent, and a redirect is a failure rather than another host. */
export const feedFetchOptions = { cache: "no-store", credentials: "omit", redirect: "error" } as const;

export type FetchFeed = (url: string, init: RequestInit) => Promise<Response>;

/** What both features reach outside the page through; tests give fakes. */
export interface FeedServices {
  isDesktop?: () => boolean;
  invoke?: <T>(name: PageCommand, args?: Record<string, unknown>) => Promise<T>;
  fetch?: FetchFeed;
}

export function feedServices(services: FeedServices): Required<FeedServices> {
  return {
    isDesktop: services.isDesktop ?? shellIsDesktop,
    invoke: services.invoke ?? shellInvoke,
    // Looked up at each call: the global fetch fails when called as another object's method.
    fetch: services.fetch ?? ((url, init) => fetch(url, init)),
  };
}

export interface ReleaseEntry {
  version: string;
  revision: number;
  url: string;
  bytes: number;
  sha256: string;
}

export interface Release {
  version: string;
  revision: number;
}

export const releaseVersionPattern = /^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$/;
const platformPattern = /^windows-(x64|x86|arm64)$/;
const sha256Pattern = /^[0-9a-f]{64}$/;
const longestDonationAddress = 2048;

/** A failure of the feed's rules; its message is the rule that failed. */
export class FeedError extends Error {
  override name = "FeedError";
}

type Fields = Record<string, unknown>;

function isFields(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const member = (fields: Fields, key: string): unknown => (Object.hasOwn(fields, key) ? fields[key] : undefined);

const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

function checkRelease(release: unknown): asserts release is Release {
  const fields = isFields(release) ? release : {};
  const version = member(fields, "version");
  if (typeof version !== "string" || !releaseVersionPattern.test(version) || !isCount(member(fields, "revision")))
    throw new FeedError("Invalid release version");
}

/** -1, 0 or 1 as a is older than, the same as or newer than b; numbers of any size. */
export function compareReleases(a: Release, b: Release): -1 | 0 | 1 {
  checkRelease(a);
  checkRelease(b);
  const as = a.version.split(".").map(BigInt);
  const bs = b.version.split(".").map(BigInt);
  for (let i = 0; i < 3; i++) {
    if (as[i] !== bs[i]) return as[i] > bs[i] ? 1 : -1;
  }
  return a.revision === b.revision ? 0 : a.revision > b.revision ? 1 : -1;
}

export function installerUrl(app: string, version: string, arch: string): string {
  return `https://${webHost}/${app}/${app}_${version}_${arch}-setup.exe`;
}

/** The feed's entry for this application and platform, or null when none is published. */
export function findRelease(feed: unknown, app: string, platform: string): ReleaseEntry | null {
  if (!isFields(feed) || member(feed, "schema_version") !== 1) throw new FeedError("Invalid update feed");
  const releases = member(feed, "releases");
  if (!isFields(releases)) throw new FeedError("Invalid update feed");
  const forApp = member(releases, app);
  if (forApp === undefined) return null;
  if (!isFields(forApp)) throw new FeedError("Invalid update feed");
  const entry = member(forApp, platform);
  if (entry === undefined) return null;
  const arch = platformPattern.exec(platform)?.[1];
  if (!arch || !isFields(entry)) throw new FeedError("Invalid release");
  checkRelease(entry);
  const bytes = member(entry, "bytes");
  const sha256 = member(entry, "sha256");
  if (
    member(entry, "url") !== installerUrl(app, entry.version, arch) ||
    !Number.isSafeInteger(bytes) ||
    (bytes as number) < 64 ||
    typeof sha256 !== "string" ||
    !sha256Pattern.test(sha256)
  )
    throw new FeedError("Invalid installer details");
  return entry as unknown as ReleaseEntry;
}

/** The feed's donation page as a normalised https address without user information. */
export function checkDonationFeed(feed: unknown): string {
  const invalid = new FeedError("Invalid donation address");
  if (!isFields(feed) || member(feed, "schema_version") !== 1) throw invalid;
  const text = member(feed, "donation_url");
  // eslint-disable-next-line no-control-regex
  if (typeof text !== "string" || text.length > longestDonationAddress || /[\u0000-\u0020\u007f]/.test(text))
    throw invalid;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw invalid;
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") throw invalid;
  return url.href;
}

/** The parsed feed, or a failure for a non-success answer (`label` names the server in its text). */
export async function fetchFeed(fetcher: FetchFeed, signal: AbortSignal, label: string): Promise<unknown> {
  const response = await fetcher(updateFeedUrl, { ...feedFetchOptions, signal });
  if (!response.ok) throw new Error(`${label} server returned ${response.status}`);
  return JSON.parse(await response.text());
}
