// newId: ids for conversations and the messages the page creates (a v4 UUID where possible).
export function newId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return Date.now().toString(36) + Math.random().toString(36).slice(2);
  }
}
