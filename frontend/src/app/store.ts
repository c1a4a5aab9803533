import { configureStore } from '@reduxjs/toolkit';
import { setupListeners } from '@reduxjs/toolkit/query/react';
import { useDispatch, useSelector } from 'react-redux';
import { api, registerApiDispatch } from '../api/cache';
import './apiCatalogue';
import { onboardingReducer } from '../features/onboarding';

export function createAppStore() {
  const store = configureStore({
    reducer: {
      [api.reducerPath]: api.reducer,
      onboarding: onboardingReducer,
    },
    middleware: (getDefault) => getDefault().concat(api.middleware),
  });
  // Queries that ask for it refetch on window focus and on reconnection.
  setupListeners(store.dispatch);
  registerApiDispatch(store.dispatch);
  return store;
}

export type AppStore = ReturnType<typeof createAppStore>;
export type RootState = ReturnType<AppStore['getState']>;
export type AppDispatch = AppStore['dispatch'];

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();
