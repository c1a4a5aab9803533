// Saving text the page made as a file of the user's downloads.

/** Starts the download; the object URL is revoked once the browser has taken the file. */
export function downloadText(fileName: string, text: string, type = 'application/json'): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // the click only queues the download; the URL must live until it has started
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}
