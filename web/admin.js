// Owner console script: sign-in, tenant editor, screens, history and settings.
