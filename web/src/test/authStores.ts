import { afterAll } from "vitest";

/**
 * The sign-in client's stores end their subscriptions (the storage listener among them) one
 * second after their last listener leaves. Files that mount the sign-in client wait for that, so
 * the stores end while the test page still exists.
 */
export function waitForAuthStoresAfterAll(): void {
  afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, 1_100)));
}
