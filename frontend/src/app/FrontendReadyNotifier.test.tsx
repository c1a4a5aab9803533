import { render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const notify = vi.fn(() => Promise.resolve());
vi.mock('../api/desktop', () => ({ notifyFrontendReady: () => notify() }));

describe('FrontendReadyNotifier', () => {
  afterEach(() => {
    delete window.__LUMETH_DESKTOP__;
    notify.mockClear();
    vi.resetModules();
  });

  async function mount() {
    const { FrontendReadyNotifier } = await import('./FrontendReadyNotifier');
    return render(<FrontendReadyNotifier />);
  }

  it('tells the shell once, after the first frame and not inside it', async () => {
    window.__LUMETH_DESKTOP__ = true;
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback));
    const view = await mount();
    expect(notify).not.toHaveBeenCalled();
    expect(frames).toHaveLength(1);
    frames[0]?.(0);
    expect(notify).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(notify).toHaveBeenCalledTimes(1));
    view.rerender(<></>);
    await mount();
    expect(frames).toHaveLength(1);
    expect(notify).toHaveBeenCalledTimes(1);
  });

  it('stays silent outside the desktop', async () => {
    const frame = vi.spyOn(window, 'requestAnimationFrame');
    await mount();
    expect(frame).not.toHaveBeenCalled();
    expect(notify).not.toHaveBeenCalled();
  });
});
