// The call set-up with the realtime voice service: the page's SDP offer goes
// straight to the service, with the short-lived client secret the backend
// issued, and the body of the answer is the service's SDP answer.

export async function postRealtimeOffer(url: string, secret: string, sdp: string): Promise<{ status: number; body: string }> {
  const response = await fetch(url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${secret}`, 'Content-Type': 'application/sdp' },
    body: sdp,
  });
  return { status: response.status, body: await response.text() };
}
