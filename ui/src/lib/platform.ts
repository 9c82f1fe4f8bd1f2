/**
 * The name of the desktop system the page runs on, for the texts that name it (the engine's
 * `navigator.platform`: "Linux x86_64" under WebKitGTK, "Win32" under WebView2).
 */
export function platformName(platform: string = navigator.platform): string {
  if (/^win/i.test(platform)) return 'Windows';
  if (/^mac/i.test(platform)) return 'macOS';
  return 'Linux';
}
