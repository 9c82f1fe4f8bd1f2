// Date texts through formatters made once per locale and options: toLocaleString and its kin
// build a new formatter on every call, about a millisecond each in the engine, which a list that
// formats every drawn row pays on every render.
const formats = new Map<string, Intl.DateTimeFormat>();

/** The same text as `date.toLocaleString(locale, options)` with these (non-empty) options. */
export function formatDate(date: Date, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  const key = `${locale ?? ""}\u0000${JSON.stringify(options)}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    formats.set(key, format);
  }
  return format.format(date);
}
