// A program without a program object: the entry point must say so and fail.
