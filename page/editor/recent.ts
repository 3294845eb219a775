// File ▸ Recent: the last files opened or saved, kept in the web view's
// IndexedDB so they survive a restart, each with a copy of its bytes when the
// file is small enough, so a moved or deleted file can still be reopened.

import { isSoundHandle, type DocumentHandle } from "./files";

export const recentDatabaseName = "ovrasound";
export const recentStoreName = "recent-files";
export const recentLimit = 8;
export const recentDataLimit = 32 * 1024 * 1024;

export interface RecentFileRecord {
  /** The key: when the record was written, in milliseconds since 1970. */
  time: number;
  /** The file's full name with its extension. */
  name: string;
  handle: DocumentHandle;
  data: Uint8Array | null;
}

export interface RecentEntry {
  name: string;
  handle: DocumentHandle;
  data?: Uint8Array | null;
}

export function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

export function transactionDone(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () =>
      reject(transaction.error ?? new DOMException("The transaction was aborted", "AbortError"));
  });
}

export function openRecentDatabase(factory: IDBFactory | undefined = globalThis.indexedDB): Promise<IDBDatabase> {
  if (!factory) return Promise.reject(new Error("IndexedDB unavailable"));
  const request = factory.open(recentDatabaseName, 1);
  request.onupgradeneeded = () => {
    if (!request.result.objectStoreNames.contains(recentStoreName))
      request.result.createObjectStore(recentStoreName, { keyPath: "time" });
  };
  return requestResult(request);
}

interface SameEntryHandle {
  isSameEntry(other: unknown): Promise<boolean>;
}

function offersSameEntry(handle: unknown): handle is SameEntryHandle {
  return typeof handle === "object" && handle !== null && typeof (handle as SameEntryHandle).isSameEntry === "function";
}

/**
 * Whether a record names the file being added. Native paths are canonical and
 * file names are case-sensitive here, so they are compared exactly.
 */
export async function isSameFile(entry: RecentEntry, record: RecentFileRecord): Promise<boolean> {
  const mine = entry.handle;
  const theirs = record.handle;
  if (isSoundHandle(mine) && isSoundHandle(theirs)) return mine.nativePath === theirs.nativePath;
  if (offersSameEntry(mine) && offersSameEntry(theirs)) {
    try {
      return (await mine.isSameEntry(theirs)) === true;
    } catch {
      return false;
    }
  }
  return record.name === entry.name;
}

/** The keys to delete before the new record goes in: the same file, and the oldest beyond the limit. */
export async function recentKeysToDrop(records: readonly RecentFileRecord[], entry: RecentEntry): Promise<number[]> {
  const drop: number[] = [];
  const others: number[] = [];
  for (const record of records) ((await isSameFile(entry, record)) ? drop : others).push(record.time);
  others.sort((a, b) => a - b);
  while (others.length >= recentLimit) drop.push(others.shift() as number);
  return drop;
}

async function readAll(db: IDBDatabase): Promise<RecentFileRecord[]> {
  const transaction = db.transaction(recentStoreName, "readonly");
  const records = await requestResult(
    transaction.objectStore(recentStoreName).getAll() as IDBRequest<RecentFileRecord[]>,
  );
  await transactionDone(transaction);
  return records;
}

/** Remembers a file at the top of the list. Never fails: the list simply stays as it was. */
export async function addRecentFile(entry: RecentEntry, factory?: IDBFactory): Promise<void> {
  try {
    const data = entry.data && entry.data.byteLength <= recentDataLimit ? entry.data : null;
    const db = await openRecentDatabase(factory);
    const drop = await recentKeysToDrop(await readAll(db), entry);
    const transaction = db.transaction(recentStoreName, "readwrite");
    const store = transaction.objectStore(recentStoreName);
    for (const key of drop) store.delete(key);
    store.put({ time: Date.now(), name: entry.name, handle: entry.handle ?? null, data } satisfies RecentFileRecord);
    await transactionDone(transaction);
    db.close();
  } catch {
    // A refused open, a failed write or a handle that cannot be stored leaves the list as it was.
  }
}

/** The records, most recent first; [] on any failure. */
export async function listRecentFiles(factory?: IDBFactory): Promise<RecentFileRecord[]> {
  try {
    const db = await openRecentDatabase(factory);
    const records = await readAll(db);
    db.close();
    return records.sort((a, b) => b.time - a.time);
  } catch {
    return [];
  }
}

/** The age shown beside a recent file. */
export function relativeAge(time: number, now: number = Date.now()): string {
  const s = Math.max(1, (now - time) / 1000);
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}
