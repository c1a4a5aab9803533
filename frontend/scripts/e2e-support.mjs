// Helpers the browser-test modules share.

/** Polls `probe` until it answers something truthy; fails after `ms`. */
export async function eventually(probe, message, ms = 10_000, every = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`${message} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}
