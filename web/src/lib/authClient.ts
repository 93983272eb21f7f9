// The sign-in client: e-mail and password, e-mail codes, the session hook and sign-out, all under
// "/api/auth". In the desktop build its requests never leave the page directly: each one is
// checked and handed to the `auth_request` tunnel, which keeps the session token on the native side.

import { createAuthClient } from "better-auth/react";
import { emailOTPClient, inferAdditionalFields } from "better-auth/client/plugins";
import { invoke, isDesktop, rejectionText } from "./bridge";
import { SERVER_ORIGIN } from "./api";
import { isRecord } from "./validators";

export const UNEXPECTED_AUTH_ENDPOINT = "Unexpected authentication endpoint.";

const AUTH_PREFIX = "/api/auth/";

function requestUrl(input: unknown): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  if (typeof Request !== "undefined" && input instanceof Request) return input.url;
  return String(input);
}

async function bodyText(body: unknown): Promise<string | null> {
  if (body === undefined || body === null) return null;
  if (typeof body === "string") return body;
  if (body instanceof Blob) return body.text();
  if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return new TextDecoder().decode(body as ArrayBuffer);
  return String(body);
}

// Why the native side refused the last session check, in its own words (the keyring is locked or
// missing, the server cannot be reached); null once a check went through.
let sessionRefusal: string | null = null;

/** The native side's sentence for the last refused session check, or null. */
export const sessionRefusalText = (): string | null => sessionRefusal;

/**
 * The sign-in client's transport in the desktop build: refuses any address outside the server's
 * "/api/auth/", sends `{path, method, body}` through `auth_request` and answers with the tunnel's
 * status and JSON body.
 */
export async function tunnelAuthFetch(input: unknown, init: RequestInit = {}): Promise<Response> {
  let url: URL;
  try {
    url = new URL(requestUrl(input));
  } catch {
    throw new Error(UNEXPECTED_AUTH_ENDPOINT);
  }
  if (url.origin !== SERVER_ORIGIN || !url.pathname.startsWith(AUTH_PREFIX)) throw new Error(UNEXPECTED_AUTH_ENDPOINT);
  const method = (init.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
  let body: unknown = null;
  if (method === "POST") {
    const text = await bodyText(init.body);
    body = text === null || text === "" ? null : (JSON.parse(text) as unknown);
  }
  const path = url.pathname.slice("/api/auth".length);
  let reply: unknown;
  try {
    reply = await invoke("auth_request", { path, method, body });
  } catch (reason) {
    if (path === "/get-session") {
      const text = rejectionText(reason);
      sessionRefusal = text !== null && text.trim() !== "" ? text : null;
    }
    throw reason;
  }
  if (path === "/get-session") sessionRefusal = null;
  if (!isRecord(reply) || typeof reply.status !== "number") throw new Error("Invalid sign-in response.");
  const status = reply.status;
  // A Response cannot carry a body with these statuses.
  const bodyless = status === 204 || status === 205 || status === 304;
  return new Response(bodyless ? null : JSON.stringify(reply.body ?? null), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

export const authClient = createAuthClient({
  baseURL: SERVER_ORIGIN,
  fetchOptions: {
    credentials: "include",
    timeout: 20_000,
    retry: 0,
    // Decided per request, so the desktop test is read when the request is made.
    customFetchImpl: ((input: RequestInfo | URL, init?: RequestInit) =>
      isDesktop() ? tunnelAuthFetch(input, init) : fetch(input, init)) as typeof fetch,
  },
  plugins: [
    emailOTPClient(),
    inferAdditionalFields({
      user: {
        firstName: { type: "string", required: true },
        lastName: { type: "string", required: true },
      },
    }),
  ],
});

/** An error as the sign-in client returns it. */
export interface AuthClientError {
  code?: string;
  message?: string;
  status?: number;
}

/** Whether an account uses this address: POST "/email-status"; `{error}` when the check failed. */
export async function emailStatus(email: string): Promise<{ exists: boolean } | { error: AuthClientError }> {
  const result = await authClient.$fetch<{ exists?: unknown }>("/email-status", { method: "POST", body: { email } });
  if (result.error) return { error: result.error as AuthClientError };
  return { exists: isRecord(result.data) && result.data.exists === true };
}
