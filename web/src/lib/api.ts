// The server layer: every request the front end makes to the Olvarn server goes through here.
//
//   const agents = await requestJson("GET", "/custom-agents");          // agents status table
//   await requestJson("POST", "/feedback", body, feedbackMessage);      // a feature's own table
//   try { ... } catch (error) { show(errorMessage(error)); }
//
// In the desktop build nothing here opens a connection: JSON requests go through `api_request`,
// uploads through `api_upload` and the sign-in client's requests through `auth_request`; the
// native side adds the origin, the session token and its allow-list. The website build calls the
// server itself with the browser's cookies. Either way a failure is an `ApiError` whose message is
// a sentence ready to show; no request is retried here.

import { invoke, isDesktop } from "./bridge";
import type { ArgsOf } from "./commands";
import { isRecord } from "./validators";

/** The Olvarn server's origin (the native side is built with the same one). */
export const SERVER_ORIGIN: string = (import.meta.env.VITE_AUTH_SERVER_URL ?? "http://localhost:8787").replace(/\/+$/, "");

export const UNREACHABLE = "Could not reach Olvarn's server. Check your connection and retry.";
export const UNEXPECTED = "Olvarn's server sent an unexpected response. Please retry.";
export const SOMETHING_WENT_WRONG = "Something went wrong. Please retry.";

/** The only rejection texts of the tunnel commands that are shown as they are. */
export const TUNNEL_SENTENCES: readonly string[] = [
  "This request is not allowed.",
  "This request is too large.",
  "This file is too large. Files can be up to 25 MB.",
  "This file is empty.",
  "Sign in to continue.",
  UNREACHABLE,
  UNEXPECTED,
];

/** A failed server request: a sentence to show, the HTTP status (null without a reply) and the reason. */
export class ApiError extends Error {
  readonly status: number | null;
  readonly reason: string | null;

  constructor(message: string, status: number | null = null, reason: string | null = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.reason = reason;
  }
}

/** The sentence for a failed reply, chosen by status and reason. */
export type MessageFor = (status: number, reason: string | null) => string;

export type HttpMethod = "GET" | "POST" | "PATCH" | "DELETE";

const REASON = /^[a-z][a-z-]{0,39}$/;

/** The `reason` of a failed reply's body when it is a well-formed reason word, else null. */
export function failureReason(body: unknown): string | null {
  if (!isRecord(body)) return null;
  const { reason } = body;
  return typeof reason === "string" && REASON.test(reason) ? reason : null;
}

/** Builds a status table: the listed statuses' sentences, else the unreachable sentence. */
export function statusTable(sentences: Readonly<Record<number, string>>): MessageFor {
  return (status) => sentences[status] ?? UNREACHABLE;
}

/** Builds a table looked up by "status reason", then by status alone, else the unreachable sentence. */
export function reasonTable(sentences: Readonly<Record<string, string>>): MessageFor {
  return (status, reason) => sentences[`${status} ${reason}`] ?? sentences[String(status)] ?? UNREACHABLE;
}

/** The agents routes' table, the default of `requestJson`. */
export const agentsMessage: MessageFor = statusTable({
  400: "Something in this agent isn't valid. Check the fields and retry.",
  401: "Sign in again to continue.",
  404: "That agent no longer exists.",
  409: "You can have up to 50 agents. Delete one to add another.",
  429: "Too many changes at once. Wait a moment and retry.",
});

interface TunnelReply {
  status: number;
  body: unknown;
}

function tunnelFailure(reason: unknown): ApiError {
  return new ApiError(typeof reason === "string" && TUNNEL_SENTENCES.includes(reason) ? reason : UNREACHABLE);
}

async function tunnel<N extends "api_request" | "api_upload">(command: N, args: ArgsOf<N>, headers?: Record<string, string>) {
  let reply: unknown;
  try {
    reply = await invoke<"api_request" | "api_upload">(command, args, headers ? { headers } : undefined);
  } catch (reason) {
    throw tunnelFailure(reason);
  }
  if (!isRecord(reply) || typeof reply.status !== "number" || !Number.isFinite(reply.status)) {
    throw new ApiError(UNEXPECTED);
  }
  return { status: reply.status, body: reply.body ?? null } satisfies TunnelReply;
}

async function fetchReply(url: string, init: RequestInit, limitMs: number): Promise<TunnelReply> {
  let response: Response;
  try {
    response = await fetch(url, { ...init, signal: AbortSignal.timeout(limitMs) });
  } catch {
    throw new ApiError(UNREACHABLE);
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  if (text === "") return { status: response.status, body: null };
  try {
    return { status: response.status, body: JSON.parse(text) as unknown };
  } catch {
    if (response.ok) throw new ApiError(UNEXPECTED, response.status);
    return { status: response.status, body: null };
  }
}

function checkReply(reply: TunnelReply, messageFor: MessageFor): unknown {
  if (reply.status >= 200 && reply.status <= 299) return reply.body;
  const reason = failureReason(reply.body);
  throw new ApiError(messageFor(reply.status, reason), reply.status, reason);
}

/** One JSON request to a route under "/api"; resolves with the body of a 2xx reply. */
export async function requestJson<T = unknown>(
  method: HttpMethod,
  path: string,
  body?: unknown,
  messageFor: MessageFor = agentsMessage,
): Promise<T> {
  if (isDesktop()) {
    const reply = await tunnel("api_request", { method, path, body: body === undefined ? null : body });
    return checkReply(reply, messageFor) as T;
  }
  const init: RequestInit = { method, credentials: "include" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  return checkReply(await fetchReply(`${SERVER_ORIGIN}/api${path}`, init, 20_000), messageFor) as T;
}

/** Uploads one file to a knowledge base; resolves with the body of a 2xx reply. */
export async function uploadDocument<T = unknown>(
  knowledgeBaseId: string,
  bytes: Uint8Array,
  { fileName, kind }: { fileName: string; kind?: string },
  messageFor: MessageFor = agentsMessage,
): Promise<T> {
  const headers: Record<string, string> = { "X-Vyr-File-Name": encodeURIComponent(fileName) };
  if (kind) headers["X-Vyr-Kind"] = kind;
  if (isDesktop()) {
    const reply = await tunnel("api_upload", bytes, { ...headers, "X-Vyr-Kb": knowledgeBaseId });
    return checkReply(reply, messageFor) as T;
  }
  const init: RequestInit = {
    method: "POST",
    credentials: "include",
    headers: { ...headers, "Content-Type": "application/octet-stream" },
    body: bytes as unknown as BodyInit,
  };
  const url = `${SERVER_ORIGIN}/api/knowledge-bases/${encodeURIComponent(knowledgeBaseId)}/documents`;
  return checkReply(await fetchReply(url, init, 300_000), messageFor) as T;
}

// ---- Reasons ------------------------------------------------------------------------------

/** What the reason table may use to word quota sentences. */
export interface ReasonContext {
  /** The sentence for a used-up quota, from the account's usage record (billing). */
  quotaMessage?: (kind: "transcription" | "answers") => string | null;
}

const REASON_SENTENCES: Readonly<Record<string, string>> = {
  "transcription-used-up":
    "Your transcription time is used up. Buy hours or change your plan in Plan and usage to keep transcribing.",
  "spending-cap-reached":
    "You've reached your extra-usage cap this month. Raise it in Plan and usage, or wait for your hours to reset.",
  "answers-used-up": "Your free AI answers are used up. Change your plan in Plan and usage.",
  "slow-down": "You've had a lot of answers in a short time. Try again in a minute.",
  "cap-required": "Set a monthly spending cap to turn on extra usage.",
  "already-subscribed": "You already have a plan. Change it with Manage billing in Plan and usage.",
  "not-for-sale": "That isn't for sale right now.",
  "no-billing-account": "There's no subscription to manage yet.",
  "billing-unavailable": "Purchases aren't available right now. Try again later.",
  "purchase-not-found": "Your payment isn't confirmed yet. Wait a moment and try again.",
};

/** The shared sentence for a failure reason, or null when the reason is not one of the table's. */
export function reasonMessage(_status: number, reason: string | null, context: ReasonContext = {}): string | null {
  if (reason === null || !Object.hasOwn(REASON_SENTENCES, reason)) return null;
  if (reason === "transcription-used-up" || reason === "answers-used-up") {
    const kind = reason === "transcription-used-up" ? "transcription" : "answers";
    const quota = context.quotaMessage?.(kind) ?? null;
    if (quota !== null) return quota;
  }
  return REASON_SENTENCES[reason] ?? null;
}

/** The sentence to show for any caught value. */
export function errorMessage(error: unknown, context: ReasonContext = {}): string {
  if (!(error instanceof Error)) return SOMETHING_WENT_WRONG;
  if (error instanceof ApiError && error.status !== null) {
    const known = reasonMessage(error.status, error.reason, context);
    if (known !== null) return known;
  }
  return error.message;
}

// ---- Shared validators ----------------------------------------------------------------------

/** A finite number, zero or more; with `integer`, also whole. */
export function isCount(value: unknown, integer = true): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 && (!integer || Number.isInteger(value));
}

/** Carriage-return line feeds and lone carriage returns become line feeds. */
export function normaliseLineEndings(text: string): string {
  return text.replace(/\r\n?/g, "\n");
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
// eslint-disable-next-line no-control-regex
const CONTROL_BUT_LINES = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

/** One-line text: no control characters at all. */
export function isLineText(text: string): boolean {
  return !CONTROL.test(text);
}

/** Multi-line text: no control characters other than tab, line feed and carriage return. */
export function isMultilineText(text: string): boolean {
  return !CONTROL_BUT_LINES.test(text);
}
