// The stand-in SDK runtime grows here, one file per family.
