import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { Locale } from '../../i18n/locales';

// Choices made during onboarding; kept in memory only.
export interface OnboardingState {
  language: Locale | null;
  apiKey: string | null;
}

const initialState: OnboardingState = { language: null, apiKey: null };

const onboardingSlice = createSlice({
  name: 'onboarding',
  initialState,
  reducers: {
    setLanguage(state, action: PayloadAction<Locale | null>) {
      state.language = action.payload;
    },
    setApiKey(state, action: PayloadAction<string | null>) {
      state.apiKey = action.payload;
    },
    resetOnboarding() {
      return initialState;
    },
  },
});

export const { setLanguage, setApiKey, resetOnboarding } = onboardingSlice.actions;
export const onboardingReducer = onboardingSlice.reducer;
