import { api } from '../../api/cache';
import type { SuccessResponse } from '../../api/records';

export interface AuthResponse {
  user_id: string;
  email: string;
  token: string;
}

export interface CurrentUser {
  user_id: string;
  email: string;
  display_name: string | null;
  onboarding_completed: boolean;
  preferred_language: string;
}

export interface SignoutResponse {
  message: string;
}

export interface SignupRequest {
  email: string;
  password: string;
  display_name?: string;
}

export interface SigninRequest {
  email: string;
  password: string;
}

const noRedirect = { skipAuthRedirectOn401: true };

export const authApi = api.injectEndpoints({
  endpoints: (build) => ({
    signup: build.mutation<AuthResponse, SignupRequest>({
      query: (body) => ({ url: '/auth/signup', method: 'POST', body }),
      extraOptions: noRedirect,
      invalidatesTags: ['User'],
    }),
    signin: build.mutation<AuthResponse, SigninRequest>({
      query: (body) => ({ url: '/auth/signin', method: 'POST', body }),
      extraOptions: noRedirect,
      invalidatesTags: ['User'],
    }),
    getMe: build.query<CurrentUser, void>({
      query: () => '/auth/me',
      extraOptions: noRedirect,
      providesTags: ['User'],
    }),
    completeOnboarding: build.mutation<SuccessResponse, void>({
      query: () => ({ url: '/auth/onboarding/complete', method: 'POST' }),
      invalidatesTags: ['User'],
      async onQueryStarted(_arg, { dispatch, queryFulfilled }) {
        if (await queryFulfilled.then(() => true, () => false)) dispatch(onboardingMarked(true));
      },
    }),
    restartOnboarding: build.mutation<SuccessResponse, void>({
      query: () => ({ url: '/auth/onboarding/restart', method: 'POST' }),
      invalidatesTags: ['User'],
      // the onboarding pages must see the user needing onboarding before the refetch lands
      async onQueryStarted(_arg, { dispatch, queryFulfilled }) {
        if (await queryFulfilled.then(() => true, () => false)) dispatch(onboardingMarked(false));
      },
    }),
    signout: build.mutation<SignoutResponse, void>({
      query: () => ({ url: '/auth/signout', method: 'POST' }),
      invalidatesTags: ['User'],
    }),
  }),
});

/** The cached user with a new onboarding state, shown without waiting for the refetch. */
function onboardingMarked(completed: boolean) {
  return authApi.util.updateQueryData('getMe', undefined, (user) => {
    user.onboarding_completed = completed;
  });
}

export const {
  useSignupMutation,
  useSigninMutation,
  useGetMeQuery,
  useLazyGetMeQuery,
  useCompleteOnboardingMutation,
  useRestartOnboardingMutation,
  useSignoutMutation,
} = authApi;
