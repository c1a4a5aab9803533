import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { ToastViewport } from '../../../layout/ToastViewport';
import { AppProviders } from '../../../test/render';
import { API, server } from '../../../test/server';
import { ProjectMoveMenu } from './ProjectMoveMenu';

// jsdom lacks what the select primitive asks of elements while it opens.
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => undefined;
Element.prototype.scrollIntoView ??= () => undefined;

function setup(moveStatus = 200) {
  server.use(
    http.get(`${API}/projects`, () =>
      HttpResponse.json({
        items: [
          { project_id: 'p1', name: 'Thesis', color: 'red;background:url(https://example.org/x)' },
          { project_id: 'p2', name: 'Garden', color: '#22C55E' },
        ],
      }),
    ),
    http.patch(`${API}/documents/d1/project`, () =>
      moveStatus === 200 ? HttpResponse.json({ success: true }) : HttpResponse.json({ error: { message: 'no' } }, { status: moveStatus }),
    ),
  );
  render(
    <AppProviders>
      <ToastViewport />
      <ProjectMoveMenu docId="d1" currentProjectId={null} />
    </AppProviders>,
  );
}

const openMenu = async () => {
  await userEvent.click(await screen.findByRole('combobox', { name: 'Move to project' }));
  return screen.findByRole('listbox');
};

describe('project move menu', () => {
  it('marks a project with its colour only when it is a "#rrggbb" colour, else with the folder', async () => {
    setup();
    const list = await openMenu();
    expect(within(list).getByRole('option', { name: 'Thesis' }).querySelector('.lucide-folder')).not.toBeNull();
    expect(within(list).getByRole('option', { name: 'Garden' }).querySelector('.lucide-folder')).toBeNull();
  });

  it.each([
    { name: 'a refused move (409) raises the request-failed toast', status: 409, toasts: ['Request failed. Try again.'] },
    { name: 'a server failure (503) raises only the shared server-error toast', status: 503, toasts: ['Server error. Try again later.'] },
  ])('$name', async ({ status, toasts }) => {
    setup(status);
    const list = await openMenu();
    await userEvent.click(within(list).getByRole('option', { name: 'Garden' }));
    const viewport = screen.getByTestId('toast-viewport');
    await within(viewport).findByRole('alert');
    // the menu is enabled again once the move has settled and its failure been handled
    await waitFor(() => expect(screen.getByRole('combobox', { name: 'Move to project' })).toBeEnabled());
    expect(within(viewport).getAllByRole('alert').map((toast) => toast.textContent)).toEqual(toasts);
  });
});
