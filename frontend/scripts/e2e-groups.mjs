// The browser checks as groups run side by side: e2e.mjs started once per group with
// E2E_GROUPS set, each with its own backend, front server and browser, at most `jobs` at a
// time, the longest first. Each group's output is printed whole when it ends; the last
// line counts every group's checks. Run by e2e.mjs.
import { spawn } from 'node:child_process';

// Every group, the longest first (so that the short ones fill in at the end). The names are
// the ones e2e.mjs sets before its sections.
export const GROUPS = [
  'writer',
  'content',
  'sessions',
  'graph',
  'other',
  'templates-health',
  'screenshots',
  'sessions-context-voice',
  'settings',
  'keys',
  'frame',
];

/** Runs every group through `script` with at most `jobs` at once; answers the exit status. */
export async function runGroups(script, jobs) {
  const totals = { passed: 0, failed: 0, skipped: 0 };
  const broken = [];
  const queue = [...GROUPS];
  const started = Date.now();
  console.log(`e2e: ${GROUPS.length} groups, ${jobs} at a time`);

  const runOne = (group) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [script], {
        env: { ...process.env, E2E_GROUPS: group, E2E_SKIP_BUILD: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      child.on('close', (code) => {
        const counts = /(\d+) passed, (\d+) failed(?:, (\d+) skipped)?\s*$/.exec(output);
        if (counts) {
          totals.passed += Number(counts[1]);
          totals.failed += Number(counts[2]);
          totals.skipped += Number(counts[3] ?? 0);
        }
        if (code !== 0 || !counts) broken.push(group);
        console.log(`\n== e2e group ${group} (${Math.round((Date.now() - started) / 1000)} s since the start)\n${output.trimEnd()}`);
        resolve();
      });
    });

  const worker = async () => {
    for (let group = queue.shift(); group; group = queue.shift()) await runOne(group);
  };
  await Promise.all(Array.from({ length: Math.min(jobs, GROUPS.length) }, worker));

  if (broken.length > 0) console.log(`\ne2e: groups that failed: ${broken.join(', ')}`);
  const { passed, failed, skipped } = totals;
  console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
  return broken.length > 0 ? 1 : 0;
}
