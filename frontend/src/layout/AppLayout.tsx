import { Outlet } from 'react-router';
import { AppFrame } from './AppFrame';
import { AuthGate } from './AuthGate';
import { ProjectProvider } from './project/ProjectProvider';
import { UnsavedChangesProvider } from './unsaved/UnsavedChangesProvider';

export default function AppLayout() {
  return (
    <AuthGate>
      <ProjectProvider>
        <UnsavedChangesProvider>
          <AppFrame>
            <Outlet />
          </AppFrame>
        </UnsavedChangesProvider>
      </ProjectProvider>
    </AuthGate>
  );
}
