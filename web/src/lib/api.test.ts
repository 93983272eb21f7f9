import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, errorMessage, failureReason, requestJson, SERVER_ORIGIN, uploadDocument, UNEXPECTED, UNREACHABLE } from "./api";
import { tunnelAuthFetch, UNEXPECTED_AUTH_ENDPOINT } from "./authClient";
import { FakeNative } from "../test/fakeNative";

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error("expected a failure");
}

describe("failure reasons", () => {
  it.each([
    [{ reason: "slow-down" }, "slow-down"],
    [{ reason: "Slow-down" }, null],
    [{ reason: "a".repeat(40) }, "a".repeat(40)],
    [{ reason: "a".repeat(41) }, null],
    [{ reason: "cap_required" }, null],
    [{ reason: "-x" }, null],
    [{ reason: 3 }, null],
    [["slow-down"], null],
    [null, null],
  ])("%j reads as %j", (body, expected) => {
    expect(failureReason(body)).toBe(expected);
  });
});

describe("requestJson in the desktop build", () => {
  it("sends method, path and body through api_request and resolves with a 2xx body", async () => {
    const native = new FakeNative().handle("api_request", () => ({ status: 201, body: { id: "a" } })).install();
    await expect(requestJson("POST", "/custom-agents", { templateId: "t" })).resolves.toEqual({ id: "a" });
    await requestJson("GET", "/custom-agents");
    expect(native.callsOf("api_request").map((c) => c.args)).toEqual([
      { method: "POST", path: "/custom-agents", body: { templateId: "t" } },
      { method: "GET", path: "/custom-agents", body: null },
    ]);
  });

  it.each([
    ["This request is too large.", "This request is too large."],
    ["Sign in to continue.", "Sign in to continue."],
    ["Command api_request not found", UNREACHABLE],
    ["Some native detail", UNREACHABLE],
    [42, UNREACHABLE],
  ])("a rejection %j shows %j without status", async (reason, sentence) => {
    new FakeNative()
      .handle("api_request", () => {
        throw reason;
      })
      .install();
    const error = await failure(requestJson("GET", "/billing/me"));
    expect([error.message, error.status, error.reason]).toEqual([sentence, null, null]);
  });

  it.each([
    [{ status: 409, body: { reason: "Limit" } }, "You can have up to 50 agents. Delete one to add another.", 409, null],
    [{ status: 404, body: { reason: "gone" } }, "That agent no longer exists.", 404, "gone"],
    [{ status: 500, body: null }, UNREACHABLE, 500, null],
    [{ status: 401, body: {} }, "Sign in again to continue.", 401, null],
  ])("a reply %j fails with the status table's sentence", async (reply, sentence, status, reason) => {
    new FakeNative().handle("api_request", () => reply).install();
    const error = await failure(requestJson("DELETE", "/custom-agents/x"));
    expect([error.message, error.status, error.reason]).toEqual([sentence, status, reason]);
  });

  it("treats a reply without a numeric status as unexpected", async () => {
    new FakeNative().handle("api_request", () => ({ body: {} })).install();
    const error = await failure(requestJson("GET", "/custom-agents"));
    expect([error.message, error.status]).toEqual([UNEXPECTED, null]);
  });

  it("uploads raw bytes with the knowledge base and the encoded file name as headers", async () => {
    const native = new FakeNative().handle("api_upload", () => ({ status: 200, body: { document: 1 } })).install();
    await uploadDocument("kb-1", new Uint8Array([1, 2]), { fileName: "Notes ä.md", kind: "note" });
    const call = native.callsOf("api_upload")[0];
    expect(call?.args).toEqual(new Uint8Array([1, 2]));
    expect(call?.options?.headers).toEqual({ "X-Vyr-File-Name": "Notes%20%C3%A4.md", "X-Vyr-Kind": "note", "X-Vyr-Kb": "kb-1" });
  });
});

describe("requestJson in the website build", () => {
  afterEach(() => vi.unstubAllGlobals());

  function serve(status: number, text: string) {
    const fetchMock = vi.fn(async () => new Response(text === "" ? null : text, { status }));
    vi.stubGlobal("fetch", fetchMock);
    return fetchMock;
  }

  it("calls the origin's /api with credentials and a JSON body", async () => {
    const fetchMock = serve(200, '{"ok":true}');
    await expect(requestJson("PATCH", "/me", { firstName: "A" })).resolves.toEqual({ ok: true });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`${SERVER_ORIGIN}/api/me`);
    expect([init.method, init.credentials, init.body]).toEqual(["PATCH", "include", '{"firstName":"A"}']);
    expect(init.headers).toEqual({ "Content-Type": "application/json" });
  });

  it.each([
    [200, "<html>", UNEXPECTED, 200],
    [500, "", UNREACHABLE, 500],
    [502, "<html>", UNREACHABLE, 502],
    [400, '{"reason":"bad"}', "Something in this agent isn't valid. Check the fields and retry.", 400],
  ])("status %i with body %j fails with %j", async (status, text, sentence, errorStatus) => {
    serve(status, text);
    const error = await failure(requestJson("GET", "/custom-agents"));
    expect([error.message, error.status]).toEqual([sentence, errorStatus]);
  });

  it("turns a network failure into the unreachable sentence", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const error = await failure(requestJson("GET", "/custom-agents"));
    expect([error.message, error.status]).toEqual([UNREACHABLE, null]);
  });
});

describe("errorMessage", () => {
  it.each([
    ["not an error", "Something went wrong. Please retry."],
    [new ApiError("Status sentence.", 402, "spending-cap-reached"), "You've reached your extra-usage cap this month. Raise it in Plan and usage, or wait for your hours to reset."],
    [new ApiError("Status sentence.", 409, "unknown-reason"), "Status sentence."],
    [new ApiError("No reply.", null, "slow-down"), "No reply."],
    [new Error("Plain."), "Plain."],
  ])("%j shows %j", (error, sentence) => {
    expect(errorMessage(error)).toBe(sentence);
  });

  it("uses the account's quota sentence for a used-up quota when one is known", () => {
    const error = new ApiError("x", 402, "answers-used-up");
    expect(errorMessage(error, { quotaMessage: () => "Quota sentence." })).toBe("Quota sentence.");
    expect(errorMessage(error, { quotaMessage: () => null })).toBe("Your free AI answers are used up. Change your plan in Plan and usage.");
  });
});

describe("sign-in client transport", () => {
  it("sends the path below /api/auth, the method and the parsed body through auth_request", async () => {
    const native = new FakeNative().handle("auth_request", () => ({ status: 200, body: { user: { id: "u" } } })).install();
    const response = await tunnelAuthFetch(`${SERVER_ORIGIN}/api/auth/sign-in/email?x=1`, {
      method: "POST",
      body: JSON.stringify({ email: "a@b.c", password: "p" }),
    });
    expect(response.status).toBe(200);
    expect(response.headers.get("Content-Type")).toBe("application/json");
    expect(await response.json()).toEqual({ user: { id: "u" } });
    expect(native.callsOf("auth_request")[0]?.args).toEqual({ path: "/sign-in/email", method: "POST", body: { email: "a@b.c", password: "p" } });
  });

  it.each([`${SERVER_ORIGIN}/api/me`, "https://elsewhere.example/api/auth/get-session", `${SERVER_ORIGIN}/api/authx/get-session`])(
    "refuses %s before any command is sent",
    async (url) => {
      const native = new FakeNative().install();
      await expect(tunnelAuthFetch(url, { method: "GET" })).rejects.toThrow(UNEXPECTED_AUTH_ENDPOINT);
      expect(native.calls).toEqual([]);
    },
  );
});
