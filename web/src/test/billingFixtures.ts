// Account records as the server sends them, for billing tests.

export function accountRecord(overrides: { plan?: object; transcription?: object; answers?: object } = {}): Record<string, unknown> {
  return {
    revision: "r1",
    catalogVersion: "default",
    plan: { id: "pro", version: 1, name: "Pro", source: "subscription", status: "active", interval: "month", renewsAt: "2027-01-05T00:00:00Z", endsAt: null, manageable: true, ...overrides.plan },
    transcription: { available: true, includedMinutes: 1800, once: false, usedMinutes: 100, allowanceMinutes: 1700, packMinutes: 0, resetsAt: "2027-01-05T00:00:00Z", extra: null, ...overrides.transcription },
    answers: { available: true, unlimited: true, once: false, included: null, remaining: null, used: 12, slowedUntil: null, ...overrides.answers },
  };
}
