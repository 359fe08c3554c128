// Placeholder so the library target exists; replaced as the library grows.
