export const productName = "Ovra Sound";
export const appVersion = "0.1.4";
export const appRevision = 7;
/** The version and revision as the page shows them: "0.1.4 (7)". */
export const versionText = `${appVersion} (${appRevision})`;
export const buildInfoText = `Version ${versionText}. Built November 26, 2026 10:00am`;
