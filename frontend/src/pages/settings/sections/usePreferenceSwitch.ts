import { useEffect, useRef, useState } from 'react';
import { preferenceOn, useUpdateUserPreferencesMutation, type UserPreferences } from '../../../features/analytics';
import { useSettingsAlert } from '../frame';

type SwitchPreference = 'auto_detect_language' | 'include_citations' | 'auto_promote_session_artifacts';

export interface PreferenceSwitch {
  checked: boolean;
  saving: boolean;
  saved: boolean;
  toggle(): void;
}

/**
 * A preference switch: it flips at once, saves, and flips back with the section's
 * failure text when saving fails. A toggle while one is saving is ignored.
 */
export function usePreferenceSwitch(
  preferences: Partial<UserPreferences> | undefined,
  name: SwitchPreference,
  failureText: string,
): PreferenceSwitch {
  const alert = useSettingsAlert();
  const [update] = useUpdateUserPreferencesMutation();
  const stored = preferenceOn(preferences?.[name]);
  const [checked, setChecked] = useState(stored);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    if (!busy.current) setChecked(stored);
  }, [stored]);

  const toggle = () => {
    if (busy.current) return;
    alert.clear();
    const next = !checked;
    busy.current = true;
    setChecked(next);
    setSaving(true);
    setSaved(false);
    update({ [name]: next })
      .unwrap()
      .then(() => setSaved(true))
      .catch(() => {
        setChecked(!next);
        alert.report(failureText);
      })
      .finally(() => {
        busy.current = false;
        setSaving(false);
      });
  };

  return { checked, saving, saved, toggle };
}
