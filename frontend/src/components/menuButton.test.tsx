import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

// The menu's module is held back until the test lets it arrive, so that a press can
// start on the stand-in button and end on the menu's own trigger.
const arrival = vi.hoisted(() => {
  let release = () => {};
  const gate = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { gate, release: () => release() };
});

vi.mock('./MenuButtonMenu', async (importOriginal) => {
  await arrival.gate;
  return importOriginal();
});

const { MenuButton } = await import('./MenuButton');

describe('MenuButton', () => {
  it('opens when the menu arrives between the start and the end of a press', async () => {
    const chosen = vi.fn();
    render(<MenuButton label="More options" items={[{ key: 'again', label: 'Regenerate', onSelect: chosen }]} />);
    const standIn = screen.getByRole('button', { name: 'More options' });
    fireEvent.pointerEnter(standIn);
    fireEvent.pointerDown(standIn, { button: 0, pointerType: 'mouse' });

    // the menu arrives while the pointer is down: the stand-in goes, and the end of the
    // press (and so its click) lands on the menu's own trigger
    await act(async () => arrival.release());
    await waitFor(() => expect(screen.getByRole('button', { name: 'More options' })).toHaveAttribute('data-state'));
    const trigger = screen.getByRole('button', { name: 'More options' });
    fireEvent.pointerUp(trigger, { button: 0, pointerType: 'mouse' });
    fireEvent.click(trigger);
    expect(await screen.findByRole('menuitem', { name: 'Regenerate' })).toBeInTheDocument();
  });
});
