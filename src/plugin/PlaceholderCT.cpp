// Placeholder static-archive member.
