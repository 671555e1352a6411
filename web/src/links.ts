// The maker's pages the interface links to (its web domain is compiled configuration in development builds).
export const MAKER_SITE = "https://orvane.example";
export const TERMS_URL = `${MAKER_SITE}/terms`;
export const PRIVACY_URL = `${MAKER_SITE}/privacy`;
export const DOWNLOAD_URL = `${MAKER_SITE}/download`;
