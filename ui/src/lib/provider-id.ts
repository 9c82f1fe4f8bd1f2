// The id of a custom provider, fixed from its display name when it is added.

export function providerIdFromName(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
}

/** The base URL as stored: trimmed, without trailing "/". */
export function normalizeBaseUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

/**
 * Why a base URL cannot be added, or null. Only http and https endpoints are requests the native
 * side can make; anything else would be stored and then fail at every use.
 */
export function baseUrlProblem(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "Base URL must be a full http:// or https:// address";
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:")
    return "Base URL must start with http:// or https://";
  return null;
}
