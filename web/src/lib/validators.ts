// Small shape checks shared by the front end's modules.

/** An object that is not an array (and not null). */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** A UUID version 4 in lower-case canonical form (upper case is refused). */
export function isUuidV4(value: unknown): value is string {
  return typeof value === "string" && UUID_V4.test(value);
}

const CATALOGUE_ID = /^[a-z][a-z0-9-]{0,39}$/;

/** A plan or pack id: 1 to 40 characters, a lower-case letter, then lower-case letters, digits, hyphens. */
export function isCatalogueId(value: unknown): value is string {
  return typeof value === "string" && CATALOGUE_ID.test(value);
}

const VERSION =
  /^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$/;

/** A program version: at most 64 characters, "1.2.3" with an optional "-identifiers.like-this". */
export function isValidVersion(value: unknown): value is string {
  return typeof value === "string" && value.length <= 64 && VERSION.test(value);
}
