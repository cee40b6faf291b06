// Placeholder for a native folder that has no sources yet.
