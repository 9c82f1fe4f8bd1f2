// The intake of a conversation handed over from the overlay.

export interface HandedMessage {
  id: string;
  role: string;
  content: string;
}

export interface Handover {
  conversationId: string;
  messages: HandedMessage[];
  provider: string;
  model: string;
  title: string | null;
}

/** The first user message, cut to 50 characters with "…"; null without a user message. */
export function handoverTitle(messages: HandedMessage[]): string | null {
  const first = messages.find((m) => m.role === "user");
  if (!first) return null;
  const chars = Array.from(first.content);
  return chars.length <= 50 ? first.content : chars.slice(0, 50).join("") + "…";
}

/** The expand text read from the native slot, or null when there is nothing to take over. */
export function parseHandover(text: string | null | undefined): Handover | null {
  if (!text) return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!data || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (!Array.isArray(d.messages) || d.messages.length === 0) return null;
  const messages = d.messages as HandedMessage[];
  return {
    conversationId: String(d.conversationId ?? ""),
    messages,
    provider: String(d.provider ?? ""),
    model: String(d.model ?? ""),
    title: handoverTitle(messages),
  };
}
