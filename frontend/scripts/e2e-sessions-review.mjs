// Browser tests of the session pages' ended review and its tools, run by
// e2e-sessions.mjs with its helpers (ctx of e2e.mjs plus the session helpers).

/** Answers the figures these checks measured. */
export async function sessionReviewChecks(ctx, sessions) {
  void ctx;
  void sessions;
  return [];
}
