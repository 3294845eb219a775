import { productName, revision, version } from "../facts";

export { productName };
export const appVersion = version;
export const appRevision = revision;
/** The version and revision as the page shows them: "0.1.4 (7)". */
export const versionText = `${appVersion} (${appRevision})`;
export const buildInfoText = `Version ${versionText}. Built November 26, 2026 10:00am`;
