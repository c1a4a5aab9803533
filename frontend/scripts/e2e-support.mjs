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

/** Uploads a file through the API of `api` as the holder of `token`; answers the new source's id. */
export const uploader = (api) => async (token, name, content, type) => {
  const form = new FormData();
  form.append('file', new Blob([content], { type }), name);
  const response = await fetch(`${api}/files/upload`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form });
  const json = await response.json();
  if (response.status !== 201 && response.status !== 200) throw new Error(`upload answered ${response.status}: ${JSON.stringify(json)}`);
  return json.source_id;
};
